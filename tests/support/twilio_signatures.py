"""Reference webhook signatures from Twilio's own Python library.

Reads a JSON list of {"token", "url", "params"} from standard input and prints the list of
signatures that twilio.request_validator.RequestValidator computes for them.
"""
import json
import sys

from twilio.request_validator import RequestValidator


def main():
    cases = json.load(sys.stdin)
    out = [RequestValidator(c["token"]).compute_signature(c["url"], c["params"]) for c in cases]
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
