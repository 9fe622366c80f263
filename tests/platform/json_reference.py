#!/usr/bin/env python3
"""Reference writer for the shared JSON encoder's rules, used by the C++ tests as an independent peer.

Reads one JSON document per line on standard input and writes each back, one per line, the way the encoder
must: keys sorted at every level (Python sorts by code point, which is the byte order of UTF-8), strings as
json.dumps(ensure_ascii=False) writes them with "/" escaped as "\\/", integers exactly, reals with the
shortest digits laid out as Foundation's encoder does (plain decimals from 0.0001 up to 2**54, otherwise an
exponent of at least two digits, no trailing ".0").

With the argument "--pretty" each document is written indented instead (two spaces, " : " between key and
value, empty containers as "[]" and "{}"); since that output spans several lines, documents are then
separated by a line holding a single NUL character.
"""
import decimal
import json
import math
import sys


def format_real(value):
    if math.isnan(value) or math.isinf(value):
        raise ValueError("non-finite real")
    if value == 0:
        return "-0" if math.copysign(1.0, value) < 0 else "0"
    sign = "-" if value < 0 else ""
    # repr gives the shortest digits that read back to the same value.
    _, digit_tuple, exp = decimal.Decimal(repr(abs(value))).as_tuple()
    digits = "".join(str(d) for d in digit_tuple).lstrip("0")
    trailing = len(digits) - len(digits.rstrip("0"))
    exp += trailing
    digits = digits.rstrip("0")
    exponent = exp + len(digits) - 1  # value = d.ddd * 10**exponent
    if exponent < -4 or abs(value) > 2.0**54:
        mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return "%s%se%s%02d" % (sign, mantissa, "-" if exponent < 0 else "+", abs(exponent))
    if exponent < 0:
        return sign + "0." + "0" * (-exponent - 1) + digits
    integer_digits = exponent + 1
    if len(digits) <= integer_digits:
        return sign + digits + "0" * (integer_digits - len(digits))
    return sign + digits[:integer_digits] + "." + digits[integer_digits:]


def format_string(text):
    return json.dumps(text, ensure_ascii=False).replace("/", "\\/")


def encode(value, pretty=False, level=0):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return format_real(value)
    if isinstance(value, str):
        return format_string(value)
    if isinstance(value, list):
        if not value:
            return "[]"
        items = [encode(v, pretty, level + 1) for v in value]
        if not pretty:
            return "[" + ",".join(items) + "]"
        inner = "\n" + "  " * (level + 1)
        return "[" + inner + ("," + inner).join(items) + "\n" + "  " * level + "]"
    if isinstance(value, dict):
        if not value:
            return "{}"
        separator = " : " if pretty else ":"
        items = [format_string(k) + separator + encode(value[k], pretty, level + 1) for k in sorted(value)]
        if not pretty:
            return "{" + ",".join(items) + "}"
        inner = "\n" + "  " * (level + 1)
        return "{" + inner + ("," + inner).join(items) + "\n" + "  " * level + "}"
    raise TypeError("unexpected value %r" % (value,))


def main():
    pretty = "--pretty" in sys.argv[1:]
    out = sys.stdout.buffer
    for line in sys.stdin.buffer:
        line = line.rstrip(b"\n")
        if not line:
            continue
        text = encode(json.loads(line.decode("utf-8")), pretty)
        out.write(text.encode("utf-8"))
        out.write(b"\n\0\n" if pretty else b"\n")


if __name__ == "__main__":
    main()
