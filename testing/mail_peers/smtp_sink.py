"""An SMTP sink over implicit TLS (aiosmtpd): takes PLAIN and LOGIN (or only the mechanisms given
with --mechanisms) for the password "secret", and records the envelope and DATA of every message."""
import asyncio
import base64

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

import peer_common

ALL = ["PLAIN", "LOGIN"]


def main():
    args = peer_common.arguments(lambda p: p.add_argument("--mechanisms", default="PLAIN,LOGIN"))
    record = peer_common.Recorder(args.record)
    allowed = [m for m in args.mechanisms.split(",") if m]

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.password == b"secret"
        record(kind="auth", mechanism=mechanism, login=auth_data.login.decode("utf-8", "replace"), ok=ok)
        return AuthResult(success=ok)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            record(kind="message", mail_from=envelope.mail_from, rcpt_tos=envelope.rcpt_tos,
                   data=base64.b64encode(envelope.original_content or envelope.content).decode("ascii"))
            return "250 OK stored"

    def factory():
        # The connection is TLS from the first byte, which aiosmtpd cannot see: AUTH must be allowed
        # without STARTTLS.
        return SMTP(Handler(), authenticator=authenticator, auth_require_tls=False,
                    auth_exclude_mechanism=[m for m in ALL if m not in allowed], decode_data=False,
                    data_size_limit=None)

    async def run():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(factory, "127.0.0.1", 0, ssl=peer_common.tls_context(args))
        peer_common.announce(args, server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(run())


if __name__ == "__main__":
    main()
