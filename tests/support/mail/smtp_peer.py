#!/usr/bin/python3
# A real SMTP server (aiosmtpd) on 127.0.0.1 for the mail tests: TLS from the first byte or
# STARTTLS, AUTH LOGIN and PLAIN (or PLAIN only) against one password, a chosen refusal for
# a wrong login and for every recipient or one, and every byte the client sent (after TLS) appended to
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
# The one address the refusal is for; empty: every recipient.
parser.add_argument("--refused-recipient", default="")
# A server that is no aiosmtpd: its answer to STARTTLS carries one more line in the clear, then
# it refuses the EHLO sent over TLS.
parser.add_argument("--inject-before-tls", default="")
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
        if args.rcpt_refusal and args.refused_recipient.lower() in ("", address.lower()):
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


async def injecting(reader, writer):
    async def line():
        data = await reader.readline()
        record.write(data)
        return data.strip()

    writer.write(b"220 peer.test ready\r\n")
    while True:
        command = await line()
        if not command:
            break
        if command.upper().startswith(b"EHLO") and writer.get_extra_info("sslcontext") is None:
            writer.write(b"250 peer.test\r\n")
        elif command.upper() == b"STARTTLS":
            writer.write(b"220 go ahead\r\n" + args.inject_before_tls.encode() + b"\r\n")
            await writer.drain()
            await writer.start_tls(context)
        else:
            writer.write(b"554 5.7.0 refused after TLS\r\n")
        await writer.drain()
    writer.close()


async def main():
    loop = asyncio.get_running_loop()
    if args.inject_before_tls:
        server = await asyncio.start_server(injecting, "127.0.0.1", 0)
        print("QV_LISTENING %d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Event().wait()
    server = await loop.create_server(make_server, "127.0.0.1", 0, ssl=context if args.implicit_tls else None)
    print("QV_LISTENING %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
