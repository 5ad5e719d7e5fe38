#!/usr/bin/python3
# A real SMTP server (aiosmtpd) on 127.0.0.1 for the mail tests: TLS from the first byte or
# STARTTLS, AUTH LOGIN and PLAIN (or PLAIN only) against one password, a chosen refusal for
# a wrong login or for every recipient, and every byte the client sent (after TLS) appended to
# a record file. It reports "QV_LISTENING {port}" on its standard output.
import argparse
import asyncio
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

parser = argparse.ArgumentParser()
parser.add_argument("cert")
parser.add_argument("key")
parser.add_argument("record")
parser.add_argument("--implicit-tls", action="store_true")
parser.add_argument("--password", default="secret")
parser.add_argument("--plain-only", action="store_true")
parser.add_argument("--refusal", default="535 5.7.8 Authentication credentials invalid")
parser.add_argument("--rcpt-refusal", default="")
args = parser.parse_args()

context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(args.cert, args.key)
record = open(args.record, "ab", buffering=0)


def authenticate(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword) and auth_data.password.decode() == args.password:
        return AuthResult(success=True)
    return AuthResult(success=False, handled=False, message=args.refusal)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if args.rcpt_refusal:
            return args.rcpt_refusal
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        return "250 Message accepted for delivery"


class RecordingSmtp(SMTP):
    def data_received(self, data):
        record.write(data)
        super().data_received(data)


def make_server():
    return RecordingSmtp(
        Handler(),
        hostname="peer.test",
        tls_context=None if args.implicit_tls else context,
        authenticator=authenticate,
        auth_required=True,
        auth_require_tls=not args.implicit_tls,
        auth_exclude_mechanism=["LOGIN"] if args.plain_only else None,
    )


async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(make_server, "127.0.0.1", 0, ssl=context if args.implicit_tls else None)
    print("QV_LISTENING %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
