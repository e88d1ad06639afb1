import { describe, expect, it } from "vitest";
import { changingCommandCount } from "./changes";
import { isReadOnlyCommand } from "./readOnly";

const table: Record<string, Array<[string, boolean]>> = {
  "plain programs": [
    ["ls -la", true],
    ["cat notes.txt | grep -i отчёт | wc -l", true],
    ["cd /tmp && ls", true],
    ["/usr/bin/ls", true],
    ["LANG=C sudo env ls", true],
    ["touch a.txt", false],
    ["ls; rm -f x", false],
    ["", false],
    ["   ", false],
  ],
  "redirections": [
    ["ls > list.txt", false],
    ["ls >> list.txt", false],
    ["ls 2> errors.log", false],
    ["ls -la 2>&1", true],
    ["ls -la 2>&1 | grep x", true],
    ["ls 1>&-", true],
    ["grep -r foo . > /dev/null", true],
    ["grep -r foo . 2>/dev/null", true],
    ["dir > NUL", true],
    ["Get-ChildItem > $null", true],
    ["ls >", false],
    ["ls &> all.txt", false],
    ['echo "a > b"', true],
  ],
  "wrappers": [
    ['bash -c "ls -la"', true],
    ['sh -c "rm -rf build"', false],
    ["bash -c 'bash -c \"sh -c ls\"'", true],
    ["bash -c bash -c bash -c ls", true],
    ["bash -c bash -c bash -c bash -c ls", false],
    ["bash script.sh", false],
    ["cmd /c dir C:\\", true],
    ["cmd /c del x.txt", false],
    ['powershell -NoProfile -Command "Get-ChildItem | Select-Object Name"', true],
    ["pwsh -File script.ps1", false],
    ["powershell -EncodedCommand ZABpAHIA", false],
    ["powershell -enc ZABpAHIA", false],
    ["ssh -p 22 -i key host ls /var/log", true],
    ["ssh host rm -rf /tmp/x", false],
    ["ssh host", false],
  ],
  "argument rules": [
    ["sed -n 1,5p file", true],
    ["sed -i s/a/b/ file", false],
    ["sed -ni s/a/b/ file", false],
    ["sed --in-place s/a/b/ file", false],
    ["find . -name '*.txt'", true],
    ["find . -name '*.tmp' -delete", false],
    ["find . -exec rm {} ;", false],
    ["sort data.txt", true],
    ["sort -o out.txt data.txt", false],
    ["curl -sSL https://example.org", true],
    ["curl -o page.html https://example.org", false],
    ["curl -X POST https://example.org", false],
    ["curl --data a=1 https://example.org", false],
    ["ipconfig /all", true],
    ["ipconfig /release", false],
    ["hostname -f", true],
    ["hostname newname", false],
    ["journalctl -u ssh", true],
    ["journalctl --vacuum-size=10M", false],
  ],
  "subcommands": [
    ["git status", true],
    ["git log --oneline -5", true],
    ["git commit -m x", false],
    ["git remote", true],
    ["git remote -v", true],
    ["git remote add origin x", false],
    ["npm -v", true],
    ["npm install", false],
    ["pip3 list", true],
    ["pip install requests", false],
    ["systemctl status ssh", true],
    ["systemctl restart ssh", false],
    ["docker ps -a", true],
    ["kubectl delete pod x", false],
  ],
  "runtimes": [
    ["python3 --version", true],
    ["node -v", true],
    ["java -version", true],
    ["go version", true],
    ["python3 script.py", false],
    ["node --version extra", false],
  ],
  "substitutions and quotes": [
    ["echo $(rm -rf x)", false],
    ["echo `date`", false],
    ['echo "$(whoami)"', false],
    ["echo '$(not run)'", true],
    ['echo "unclosed', false],
    ["echo 'unclosed", false],
  ],
  "PowerShell": [
    ["Get-Process | Sort-Object CPU | Format-Table", true],
    ["gci -Recurse | ? { $_.Length -gt 1MB }", true],
    ["Remove-Item x", false],
    ["Test-Path C:\\x", true],
  ],
};

describe("isReadOnlyCommand", () => {
  for (const [group, cases] of Object.entries(table)) {
    it(group, () => {
      for (const [line, expected] of cases) expect(isReadOnlyCommand(line), line).toBe(expected);
    });
  }

  it("answers false for a non-text argument", () => {
    expect(isReadOnlyCommand(undefined as unknown as string)).toBe(false);
    expect(isReadOnlyCommand(42 as unknown as string)).toBe(false);
  });
});

describe("changingCommandCount", () => {
  const run = (command: unknown, ok: boolean, error?: string) => ({ call: { name: "run_command", args: { command } }, result: { ok, error } });
  it("counts commands that ran, timed out or were stopped, unless they only read", () => {
    const task = {
      toolCalls: [
        run("touch a", true),
        run("ls", true),
        run("cp a b", false, "Команда не завершилась за 120 с"),
        run("cp a c", false, "Выполнение остановлено пользователем"),
        run("cp a d", false, "Timed out after 30 s"),
        run("cp a e", false, "operation TIMEOUT"),
        run("cp a f", false, "exit code 1"),
        run("find . -name x", false, "timed out"),
        run("   ", true),
        run(null, true),
        { call: { name: "write_file", args: { command: "touch x" } }, result: { ok: true } },
        { call: null, result: null },
      ],
    };
    expect(changingCommandCount(task)).toBe(5);
    expect(changingCommandCount(null)).toBe(0);
  });
});
