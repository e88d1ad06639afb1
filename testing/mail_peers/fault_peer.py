"""A scripted IMAP or SMTP peer over implicit TLS for what a real server will not do on request:
no MOVE, duplicate SEARCH results, no APPENDUID, a refused APPEND (no-append), a mix of LIST attributes, a connection dropped in
the middle of an answer, a server that falls silent in the middle of one, a literal longer than anyone should reserve, an answer that does not stop (flood), SMTP refusals and silence.
Every line the client sends is recorded, so tests compare the exact command text."""
import asyncio
import base64

import peer_common


def mutf7(name):
    """Modified UTF-7 of a folder name, for the listing."""
    out, run = [], []

    def flush():
        if run:
            data = "".join(run).encode("utf-16-be")
            out.append("&" + base64.b64encode(data).decode().rstrip("=").replace("/", ",") + "-")
            run.clear()

    for ch in name:
        if 0x20 <= ord(ch) <= 0x7E:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            run.append(ch)
    flush()
    return "".join(out)


LISTING = [
    '* LIST (\\Noselect \\HasChildren) "/" "[Mail]"',
    '* LIST (\\HasNoChildren \\Junk) "/" "[Mail]/Spam"',
    '* LIST (\\HasNoChildren \\Sent \\Flagged) "." "%s"' % mutf7("Отправленные"),
    '* LIST (\\HasNoChildren) "." "INBOX.Archive"',
    '* LIST () "/" Inbox',
    '* LIST (\\HasNoChildren \\Archive \\Trash) "/" "Both"',
    '* LIST (\\HasNoChildren) "/" {6}\r\nMy"Box',
    '* LIST (\\HasNoChildren) NIL "&Jjo-bad&"',
    '* LIST (\\HasNoChildren \\Extension) "/" "&BCEERwQ1BEIEMA-/2026"',
]


# What has happened once in this peer's life, for scenarios that fail only the first time.
ONCE = set()


def deep_structure(levels):
    """A BODYSTRUCTURE of a text part wrapped in `levels` multiparts."""
    s = '("text" "plain" NIL NIL NIL "7bit" 1 1)'
    for _ in range(levels):
        s = "(" + s + ' "mixed")'
    return s


async def trickle(writer, data, pause):
    """Sends one byte at a time, `pause` seconds apart."""
    for i in range(len(data)):
        writer.write(data[i:i + 1])
        await writer.drain()
        await asyncio.sleep(pause)


async def imap(reader, writer, scenario, record):
    async def send(text):
        writer.write(text.encode("utf-8") + b"\r\n")
        await writer.drain()

    await send("* OK [CAPABILITY IMAP4rev1 UIDPLUS LITERAL+] fault peer ready")
    while True:
        line = await reader.readline()
        if not line:
            return
        text = line.rstrip(b"\r\n")
        head = text  # the command is told by its first line
        # Synchronising literals: ask for each, take it, go on with the line.
        while text.endswith(b"}") and b"{" in text:
            count = int(text[text.rindex(b"{") + 1:-1].rstrip(b"+"))
            record(kind="line", text=text.decode("utf-8", "backslashreplace"))
            await send("+ go ahead")
            literal = await reader.readexactly(count)
            record(kind="literal", text=literal.decode("utf-8", "backslashreplace"), size=count)
            text = (await reader.readline()).rstrip(b"\r\n")
        record(kind="line", text=text.decode("utf-8", "backslashreplace"))
        parts = head.decode("utf-8", "replace").split(" ")
        tag = parts[0]
        command = " ".join(parts[1:3]).upper() if len(parts) > 1 and parts[1].upper() == "UID" else parts[1].upper() if len(parts) > 1 else ""
        if command == "LOGIN" and scenario == "echo-login":
            # A refusal that repeats the command it refused, password included.
            await send(f"{tag} NO [AUTHENTICATIONFAILED] no such user in: " + " ".join(parts[1:]))
        elif command in ("LOGIN", "AUTHENTICATE"):
            await send(f"{tag} OK logged in")
        elif command == "SELECT" and scenario == "trickle":
            # Answers, but one byte every few tenths of a second: no single read ever waits long.
            await trickle(writer, b"* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" * 50, 0.2)
        elif command == "STATUS":
            if scenario == "status-drop" and "status-drop" not in ONCE:
                ONCE.add("status-drop")
                writer.close()
                return
            await send(f"* STATUS {parts[2]} (MESSAGES 4 UNSEEN 1)")
            await send(f"{tag} OK status")
        elif command == "SELECT":
            await send("* 3 EXISTS")
            await send("* OK [UIDVALIDITY 7] ok")
            await send(f"{tag} OK [READ-WRITE] SELECT completed")
        elif command == "UID MOVE":
            if scenario == "no-move":
                await send(f"{tag} BAD Unknown command MOVE")
            else:
                await send(f"{tag} OK moved")
        elif command == "UID COPY":
            await send(f"{tag} OK copied")
        elif command == "UID STORE":
            await send("* 1 FETCH (UID 5 FLAGS (\\Deleted))")
            await send(f"{tag} OK stored")
        elif command == "UID SEARCH":
            await send("* SEARCH 2 5 5 3")
            await send(f"{tag} OK searched")
        elif command == "APPEND":
            if scenario == "no-append":
                await send(f"{tag} NO [OVERQUOTA] Quota exceeded")
            else:
                await send(f"{tag} OK APPEND completed")
        elif command == "LIST":
            for entry in LISTING:
                await send(entry)
            await send(f"{tag} OK listed")
        elif command == "UID FETCH":
            if scenario == "garbled-once" and "garbled" not in ONCE:
                # A line that cannot be read, then the rest of a normal answer.
                ONCE.add("garbled")
                await send('* 1 FETCH (UID 5 BODY[] "never closed')
                await send("* 2 FETCH (UID 6 FLAGS ())")
                await send(f"{tag} OK fetched")
                continue
            if scenario == "deep" and "BODYSTRUCTURE" in head.decode("utf-8", "replace"):
                await send("* 1 FETCH (UID 5 FLAGS () BODYSTRUCTURE %s)" % deep_structure(1000))
                await send('* 2 FETCH (UID 3 FLAGS () BODYSTRUCTURE ("text" "plain" ("charset" "utf-8") NIL NIL '
                           '"7bit" 1 1 NIL ("attachment" ("filename" "a.txt")) NIL NIL))')
                await send(f"{tag} OK fetched")
                continue
            if scenario == "drop":
                writer.write(b"* 1 FETCH (UID 5 BODY[] {100}\r\nSubject: cut")
                await writer.drain()
                writer.close()
                return
            if scenario == "fall-silent":
                # The start of an answer, then not another byte while the connection stays open.
                writer.write(b"* 1 FETCH (UID 5 BODY[] {100}\r\nSubject: cut")
                await writer.drain()
                await asyncio.sleep(3600)
                return
            if scenario == "flood":
                # Well-formed untagged answers that do not stop: 300,000 of them, three times what a
                # client should keep for one command (a client without a bound is seen to take them
                # all rather than left to eat the machine), then the completion.
                for start in range(1, 300001, 1000):
                    writer.write("".join("* %d FETCH (UID %d FLAGS (\\Seen))\r\n" % (n, n)
                                         for n in range(start, start + 1000)).encode("ascii"))
                    await writer.drain()
                record(kind="flood-done")
                await send(f"{tag} OK fetched")
                continue
            if scenario == "huge-literal":
                writer.write(b"* 1 FETCH (UID 5 BODY[] {4294967295}\r\nabc")
                await writer.drain()
                continue
            await send(f"{tag} OK fetched")
        elif command == "LOGOUT":
            await send("* BYE bye")
            await send(f"{tag} OK bye")
            writer.close()
            return
        else:
            await send(f"{tag} BAD unknown command")


async def smtp(reader, writer, scenario, record):
    async def send(text):
        writer.write(text.encode("utf-8") + b"\r\n")
        await writer.drain()

    await send("220 fault peer ESMTP")
    mechanisms = {"auth-535": "PLAIN LOGIN", "rcpt-550": "PLAIN LOGIN", "xoauth2": "XOAUTH2",
                  "no-xoauth2": "PLAIN LOGIN"}.get(scenario, "PLAIN")
    while True:
        line = await reader.readline()
        if not line:
            return
        text = line.rstrip(b"\r\n").decode("utf-8", "backslashreplace")
        record(kind="line", text=text)
        verb = text.split(" ")[0].upper()
        if verb == "EHLO":
            await send("250-fault peer")
            await send(f"250 AUTH {mechanisms}")
        elif verb == "AUTH":
            if scenario == "auth-535":
                await send("535 5.7.8 Authentication credentials invalid")
            else:
                await send("235 2.7.0 Authentication successful")
        elif verb == "MAIL":
            await send("250 2.1.0 Ok")
        elif verb == "RCPT":
            if scenario == "rcpt-550":
                await send("550 5.1.1 <nobody@example.test>: Recipient address rejected: User unknown")
            else:
                await send("250 2.1.5 Ok")
        elif verb == "DATA":
            await send("354 End data with <CR><LF>.<CR><LF>")
            data = b""
            while not data.endswith(b"\r\n.\r\n"):
                chunk = await reader.readline()
                if not chunk:
                    return
                data += chunk
            record(kind="data", data=base64.b64encode(data).decode("ascii"))
            if scenario == "stall-after-data":
                await asyncio.sleep(3600)
            if scenario == "trickle-250":
                await trickle(writer, b"250 2.0.0 Ok: queued as " + b"A" * 120 + b"\r\n", 0.2)
                record(kind="trickle-done")
                continue
            await send("250 2.0.0 Ok: queued")
        elif verb == "QUIT":
            await send("221 2.0.0 Bye")
            writer.close()
            return
        else:
            await send("502 5.5.2 Error: command not recognized")


def main():
    def extra(p):
        p.add_argument("--protocol", choices=["imap", "smtp"], required=True)
        p.add_argument("--scenario", default="")

    args = peer_common.arguments(extra)
    record = peer_common.Recorder(args.record)
    handler = imap if args.protocol == "imap" else smtp

    async def serve(reader, writer):
        try:
            await handler(reader, writer, args.scenario, record)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass

    async def silent(reader, writer):
        # Accepts the connection and never says a word (no TLS handshake either).
        await asyncio.sleep(3600)

    async def run():
        if args.scenario == "silent":
            server = await asyncio.start_server(silent, "127.0.0.1", 0)
        else:
            server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=peer_common.tls_context(args))
        peer_common.announce(args, server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(run())


if __name__ == "__main__":
    main()
