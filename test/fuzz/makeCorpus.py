#!/usr/bin/env python3
"""Writes the seed inputs of corpus/reply and corpus/link (see the input
formats at the top of replyFuzz.cpp and linkFuzz.cpp). The fuzzer grows
its own corpus from these under .deps/fuzz-corpus."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def hdr(t, task=0):
    return bytes([1, 0, t, task, 0, 0, 0, 0])


def reply(t, data, ctl=0x00):
    b = hdr(t) + data
    return bytes([ctl, len(b)]) + b


def raw(b):
    """A datagram as given, the task id replaced by the request's."""
    return bytes([0x00, len(b)]) + b


def timeout():
    return bytes([0x80, 0])


def sys_block(vers=0x0045):
    return struct.pack(">H", vers) + bytes(range(2, 22))


def bpm(csr=0, r1=0x1111, r2=0x2222, r3=0x3333):
    return struct.pack(">4H", csr, r1, r2, r3)


def fpga():
    return struct.pack(">9H", *range(100, 109))


def pll(chip=0x485901):
    return struct.pack(">16I", chip, *range(1, 16))


def pll_mon():
    return struct.pack(">8H", *range(200, 208))


def ack(t):
    return reply(t, b"")


good_rest = reply(99, fpga()) + reply(66, pll()) + reply(102, pll_mon())
recovery = ack(2) + ack(1) + ack(1) + ack(1) + ack(1) + reply(100, sys_block())

reply_seeds = {
    "good-with-sys": reply(100, sys_block()) + reply(65, bpm()) + good_rest,
    "good": reply(65, bpm()) + good_rest,
    "recovery": reply(65, bpm(csr=0x0020)) + recovery + good_rest,
    "recovery-pll-fails": reply(65, bpm(csr=0x0024)) + timeout() + timeout() + good_rest,
    "recovery-version-changes": reply(65, bpm(csr=0x0020)) + ack(2) + ack(1) + ack(1) +
        ack(1) + ack(1) + reply(100, sys_block(0x0046)) + good_rest,
    "silent": timeout() * 10,
    "retry-answered": timeout() + reply(65, bpm()) + timeout() + reply(99, fpga()) +
        reply(66, pll()) + reply(102, pll_mon()),
    "wrong-task": reply(65, bpm(), ctl=0x20) + good_rest,
    "late-then-right": reply(65, bpm(), ctl=0x20) + bytes([0x00, 3, 1, 0, 65]) +
        reply(65, bpm()) + reply(99, fpga(), ctl=0x20) + reply(99, fpga()) +
        reply(66, pll()) + reply(102, pll_mon()),
    "silent-then-answers": timeout() + timeout() + timeout() + reply(99, fpga()) +
        reply(66, pll()) + timeout() + timeout() + reply(102, pll_mon()),
    "short": reply(65, bpm()[:-1]) + reply(99, fpga()[:3]) + reply(66, b"") +
        bytes([0x00, 3, 1, 0, 102]),
    "long": reply(65, bpm() + b"\x99" * 9) + reply(99, fpga() + b"\x01") +
        reply(66, pll() + b"\x00" * 40) + reply(102, pll_mon() + b"\xff"),
    "statuses": bytes([0x40, 0, 0x41, 0, 0x42, 0, 0x43, 0]),
    # a failed read in every place of a cycle, the last one included
    "status-each-place": (bytes([0x10, 0]) * 4 + bytes([0x41, 0])) * 5,
    "chip-id": reply(65, bpm()) + reply(99, fpga()) + reply(66, pll(0x12485901)) +
        reply(102, pll_mon()) + reply(65, bpm()) + reply(99, fpga()) +
        reply(66, pll(0x485902)) + reply(102, pll_mon()),
    "auto-length": bytes([0x10, 0]) * 5,
    "two-cycles": reply(65, bpm()) + good_rest + reply(65, bpm(csr=0x0020)) + recovery +
        good_rest,
    # datagrams of another sender before the receiver's reply: dropped
    "foreign-type": raw(bytes([1, 0, 66, 0, 0, 0, 0, 4]) + bpm()) + reply(65, bpm()) +
        good_rest,
    "foreign-version": raw(bytes([2, 0, 65, 0, 0, 0, 0, 4]) + bpm()) + reply(65, bpm()) +
        good_rest,
    "foreign-id": raw(bytes([1, 9, 65, 0, 0, 0, 0, 4]) + bpm()) + reply(65, bpm()) +
        good_rest,
    "foreign-addr": raw(bytes([1, 0, 65, 0, 0, 3, 0, 4]) + bpm()) + reply(65, bpm()) +
        good_rest,
    "foreign-count": reply(65, bpm(), ctl=0x08) + reply(65, bpm()) + good_rest,
    "runts": raw(bytes([1, 0, 65, 0])) + raw(bytes([1, 0, 65, 0, 0, 0, 0])) +
        reply(65, bpm()) + good_rest,
    "zero-length": raw(b"") * 20 + reply(65, bpm()) + raw(b"") + good_rest + raw(b"") * 3 +
        reply(65, bpm()) + good_rest,
    "junk": raw(bytes(range(7, 47))) + raw(bytes([0xff] * 13)) + reply(65, bpm()) +
        good_rest,
    "longer": reply(65, bpm() + b"\x00" * 4) + reply(99, fpga() + b"\x00" * 220) +
        reply(66, pll()) + reply(102, pll_mon()),
    "write-ack-padded": reply(65, bpm(csr=0x0020)) + reply(2, b"\x00" * 4) + ack(1) + ack(1) +
        ack(1) + ack(1) + reply(100, sys_block()) + good_rest,
}


def link(text, flags=0, card=0, shift=0):
    return bytes([flags]) + struct.pack(">hh", card, shift) + text.encode()


PROC, IOINTR, GENVAR, OUT = 8, 2, 4, 1
link_seeds = {
    "bpm-in": link("Rcvr0,rcvrBpmReg(1)", PROC),
    "bpm-out": link("Rcvr0,rcvrBpmReg(2)", PROC | OUT),
    "bpm-noargs": link("Rcvr0,rcvrBpmReg", PROC),
    "bpm-many": link("Rcvr0,rcvrBpmReg(1,2,3,4,5)", PROC | OUT),
    "pll-stage": link("Rcvr0,rcvrPllReg(3,3)", PROC | OUT),
    "pll-send": link("Rcvr0,rcvrPllReg(-1,-1)", PROC | OUT),
    "pll-16": link("Rcvr0,rcvrPllReg(16,16)", PROC | OUT),
    "sys-io": link("Rcvr0,rcvrSysReg(0,4),reg_io", PROC | IOINTR),
    "sys-far": link("Rcvr0,rcvrSysReg(0,0x7fffffff)", PROC),
    "blanks": link("  Rcvr0 , rcvrBpmReg ( 0x3 ) ", PROC),
    "dbg": link("RcvrDbg0,m8", PROC | OUT),
    "mem-be32": link("FuzzMem+8,be32", PROC | OUT),
    "mem-le16s": link("FuzzMem,le16s", PROC),
    "mem-card": link("FuzzMem,m16", PROC, card=3, shift=2),
    "mem-scan": link("FuzzMem+0x10,m32,reg_io", PROC | IOINTR),
    "no-device": link("NoSuch,m8", PROC),
    "no-method": link("Rcvr0,nosuch(1)", PROC),
    "no-scan": link("FuzzMem,m8,nosuch", PROC | IOINTR),
    "iointr-no-scan": link("FuzzMem,m8", PROC | IOINTR),
    "huge-offset": link("FuzzMem+0xffffffffffffffff,m8", 0),
    "bad-number": link("Rcvr0,rcvrBpmReg(0x)", 0),
    "empty": link("", 0),
    "var-online": link("RcvrVar0", PROC | GENVAR, card=37),
    "var-pll-out": link("RcvrVar0", PROC | GENVAR | OUT, card=13),
    "var-io": link(" RcvrVar0 ", PROC | GENVAR | IOINTR, card=0),
    "var-range": link("RcvrVar0", PROC | GENVAR, card=39),
    "var-negative": link("RcvrVar0", GENVAR, card=-1),
    "var-unknown": link("RcvrVarX", GENVAR),
}

for sub, seeds in (("reply", reply_seeds), ("link", link_seeds)):
    d = os.path.join(here, "corpus", sub)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
