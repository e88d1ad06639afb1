// Whether a shell command line only reads. A "yes" lets a finished task say
// that its commands changed nothing the file list cannot show, so every doubt
// answers "no": unknown programs, substitutions, unclosed quotes, writes to
// files, and wrappers nested deeper than three levels.

import { ASSIGNMENT, parseCommandLine, programName, type CommandSegment } from "./commandLine";

const MAX_DEPTH = 3;
const NULL_TARGETS = new Set(["nul", "/dev/null", "$null"]);
const SKIPPED = new Set(["sudo", "command", "env"]);

const ALWAYS_READ = new Set([
  "ls", "dir", "cat", "type", "head", "tail", "less", "more", "grep", "egrep", "fgrep", "rg", "findstr", "where",
  "which", "whereis", "whoami", "pwd", "cd", "chdir", "echo", "printf", "wc", "stat", "file", "du", "df", "uname",
  "ver", "systeminfo", "tasklist", "ps", "printenv", "id", "uptime", "free", "lsof", "netstat", "ss", "ping",
  "nslookup", "dig", "host", "traceroute", "tracert", "md5sum", "sha1sum", "sha256sum", "shasum", "basename",
  "dirname", "realpath", "readlink", "test", "true", "false", "column", "cut", "tr", "nl", "diff", "cmp", "comm",
  "jq", "od", "hexdump", "strings", "zcat", "nproc", "lscpu", "lsblk", "getconf",
]);

const POWERSHELL_READ =
  /^(?:get-.*|select-object|select-string|select-xml|format-.*|convertto-.*|test-path|test-connection|test-netconnection|measure-object|where-object|sort-object|resolve-path|split-path|join-path|compare-object|out-string|out-host|write-output|write-host)$/;
const POWERSHELL_ALIASES = new Set(["gci", "gc", "gi", "gl", "gp", "gps", "gsv", "sls", "select", "where", "sort", "ft", "fl", "measure", "?"]);

const SUBCOMMANDS: Record<string, ReadonlySet<string>> = {
  git: new Set(["status", "log", "diff", "show", "ls-files", "rev-parse", "blame", "grep", "describe", "shortlog", "remote"]),
  npm: new Set(["ls", "list", "view", "info", "outdated", "-v", "--version", "root", "prefix"]),
  pnpm: new Set(["ls", "list", "view", "info", "outdated", "-v", "--version", "root"]),
  yarn: new Set(["list", "info", "outdated", "-v", "--version"]),
  pip: new Set(["list", "show", "freeze", "-V", "--version"]),
  pip3: new Set(["list", "show", "freeze", "-V", "--version"]),
  systemctl: new Set(["status", "show", "list-units", "list-unit-files", "is-active", "is-enabled", "is-failed", "cat"]),
  docker: new Set(["ps", "images", "logs", "inspect", "version", "info", "stats"]),
  kubectl: new Set(["get", "describe", "logs", "version", "top"]),
};

const RUNTIMES = new Set(["node", "python", "python3", "py", "java", "dotnet", "php", "ruby", "go", "cargo", "rustc", "gcc", "nginx", "deno", "bun"]);
const VERSION_PROBES = new Set(["-v", "-V", "--version", "version", "-version"]);

const FIND_WRITES = new Set(["-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0", "-fprintf", "-fls"]);
const CURL_WRITES = /^--(?:output|remote-name|request|data|form|upload-file|config|json)/;
const SSH_VALUED = new Set(["-b", "-c", "-D", "-E", "-e", "-F", "-I", "-i", "-J", "-L", "-l", "-m", "-O", "-o", "-p", "-Q", "-R", "-S", "-W", "-w"]);

function argRuleHolds(program: string, args: readonly string[]): boolean | null {
  switch (program) {
    case "sed":
      return !args.some((a) => /^-[a-z]*i/i.test(a) || a.startsWith("--in-place"));
    case "find":
      return !args.some((a) => FIND_WRITES.has(a.toLowerCase()));
    case "sort":
      return !args.some((a) => a === "-o" || a.startsWith("--output"));
    case "curl":
      return !args.some((a) => (/^-[A-Za-z]+$/.test(a) && /[oOXdFTK]/.test(a)) || CURL_WRITES.test(a));
    case "ipconfig":
      return args.every((a) => a.toLowerCase() === "/all");
    case "hostname":
      return args.every((a) => a.startsWith("-"));
    case "tree":
      return !args.includes("-o");
    case "journalctl":
      return !args.some((a) => a.startsWith("--vacuum") || a === "--rotate" || a === "--flush");
    default:
      return null;
  }
}

function subcommandReads(set: ReadonlySet<string>, program: string, args: readonly string[]): boolean {
  const at = args.findIndex((a) => !a.startsWith("-") || set.has(a));
  if (at < 0 || !set.has(args[at])) return false;
  if (program === "git" && args[at] === "remote") {
    const rest = args.slice(at + 1);
    return rest.length === 0 || (rest.length === 1 && rest[0] === "-v");
  }
  return true;
}

function wrapped(program: string, args: readonly string[]): string[] | null | "no" {
  switch (program) {
    case "cmd": {
      const at = args.findIndex((a) => /^\/[ck]$/i.test(a));
      return at < 0 ? "no" : args.slice(at + 1);
    }
    case "sh":
    case "bash":
    case "zsh":
    case "dash": {
      const at = args.indexOf("-c");
      return at < 0 ? "no" : args.slice(at + 1);
    }
    case "powershell":
    case "pwsh": {
      if (args.some((a) => /^-(?:e|ec|en[a-z]*|file|f)$/i.test(a))) return "no";
      const at = args.findIndex((a) => /^-(?:command|c)$/i.test(a));
      if (at >= 0) return args.slice(at + 1);
      let i = 0;
      while (i < args.length && args[i].startsWith("-")) i++;
      return args.slice(i);
    }
    case "ssh": {
      let i = 0;
      while (i < args.length && args[i].startsWith("-")) {
        i += SSH_VALUED.has(args[i]) ? 2 : 1;
      }
      return args.slice(i + 1);
    }
    default:
      return null;
  }
}

function segmentReads(segment: CommandSegment, depth: number): boolean {
  const words = segment.words;
  let i = 0;
  while (i < words.length && (SKIPPED.has(words[i].toLowerCase()) || ASSIGNMENT.test(words[i]))) i++;
  if (i >= words.length) return true;
  const program = programName(words[i]);
  const args = words.slice(i + 1);

  const inner = wrapped(program, args);
  if (inner !== null) {
    if (inner === "no" || inner.length === 0 || depth >= MAX_DEPTH) return false;
    return lineReads(inner.join(" "), depth + 1);
  }
  // Argument rules come before the PowerShell aliases: "sort" is also the
  // POSIX sort, whose "-o" writes a file.
  const rule = argRuleHolds(program, args);
  if (rule !== null) return rule;
  if (POWERSHELL_READ.test(program) || POWERSHELL_ALIASES.has(program)) return true;
  if (ALWAYS_READ.has(program)) return true;
  const subcommands = SUBCOMMANDS[program];
  if (subcommands) return subcommandReads(subcommands, program, args);
  if (RUNTIMES.has(program)) return args.length === 1 && VERSION_PROBES.has(args[0]);
  return false;
}

function lineReads(line: string, depth: number): boolean {
  const parsed = parseCommandLine(line);
  if (parsed.unreadable || parsed.segments.length === 0) return false;
  for (const segment of parsed.segments) {
    if (segment.redirects.some((target) => !NULL_TARGETS.has(target.toLowerCase()))) return false;
  }
  return parsed.segments.every((segment) => segmentReads(segment, depth));
}

/** True when the command line only reads: no writes to files, only known reading programs. */
export function isReadOnlyCommand(line: string): boolean {
  if (typeof line !== "string") return false;
  return lineReads(line, 0);
}
