#!/usr/bin/python3
"""Byte vectors of the clipboard codecs, built from the formats' layouts with
struct, independently of the C++ code. Prints one "name hex" line each."""
import struct


def dropfiles(names_bytes, wide=1, first=20):
    return struct.pack("<IiiII", first, 0, 0, 0, wide) + names_bytes


def wide_names(names, final_nul=True):
    out = b"".join(n.encode("utf-16-le") + b"\0\0" for n in names)
    return out + (b"\0\0" if final_nul else b"")


def dib(header=40, bits=24, compression=0, clr_used=0, extra=b""):
    # width, height, planes, bit count, compression, image size, ppm x/y, used, important
    head = struct.pack("<IiiHHIIiiII", header, 2, 2, 1, bits, compression, 0, 0, 0, clr_used, 0)
    head += b"\0" * (header - 40)
    return head + extra


def bmp(block, pixel_offset):
    return b"BM" + struct.pack("<IHHI", len(block) + 14, 0, 0, pixel_offset) + block


def fgd(files):
    out = struct.pack("<I", len(files))
    for path, size in files:
        name = path.replace("/", "\\").encode("utf-16-le")
        d = struct.pack("<I16s8s8sI8s8s8sII", 0x80004040, b"", b"", b"", 0x80, b"", b"", b"", size >> 32,
                        size & 0xFFFFFFFF)
        d += name + b"\0" * (520 - len(name))
        assert len(d) == 592
        out += d
    return out


v = {}
# hdrop_payload of one path: header (20, 0, 0, 0, 1), the name, two zero units.
v["payload_cxa"] = dropfiles(wide_names(["C:\\x\\a"]))
v["payload_empty"] = dropfiles(b"\0\0")
v["wide_two"] = dropfiles(wide_names(["C:\\a.txt", "d:/b c"]))
v["wide_no_final_nul"] = dropfiles(wide_names(["C:\\a"], final_nul=False) + "E:\\last".encode("utf-16-le"))
v["wide_surrogate"] = dropfiles("C:\\".encode("utf-16-le") + b"\x00\xd8" + "x".encode("utf-16-le") + b"\0\0\0\0")
v["wide_5000"] = dropfiles(wide_names(["C:\\f%d" % i for i in range(5000)]))
v["wide_unc"] = dropfiles(wide_names(["C:\\a", "\\\\server\\share\\b"]))
v["wide_relative"] = dropfiles(wide_names(["C:\\a", "b.txt"]))
v["wide_bare_drive"] = dropfiles(wide_names(["C:"]))
v["wide_digit_drive"] = dropfiles(wide_names(["1:\\x"]))
v["wide_odd_byte"] = dropfiles(b"C\0")[:-1]
v["ansi_ascii"] = dropfiles(b"C:\\one\0D:\\two\0\0", wide=0)
v["ansi_high"] = dropfiles(b"C:\\caf\x80\0\0", wide=0)
v["short"] = dropfiles(b"")[:19]
v["first_below"] = dropfiles(wide_names(["C:\\a"]), first=19)
v["first_beyond"] = dropfiles(wide_names(["C:\\a"]), first=200)
v["first_at_end"] = dropfiles(b"", first=20)
v["gap_after_header"] = struct.pack("<IiiII", 24, 0, 0, 0, 1) + b"\xff\xff\xff\xff" + wide_names(["C:\\g"])

# CF_DIB blocks and the BMP files they become.
d24 = dib(bits=24, extra=b"\x11" * 16)
v["dib24"], v["bmp24"] = d24, bmp(d24, 54)
d8 = dib(bits=8, extra=b"\x22" * 1024 + b"\x33" * 8)
v["dib8"], v["bmp8"] = d8, bmp(d8, 1078)
d32 = dib(bits=32, compression=3, extra=struct.pack("<III", 0xFF0000, 0xFF00, 0xFF) + b"\x44" * 16)
v["dib32bf"], v["bmp32bf"] = d32, bmp(d32, 66)
d124 = dib(header=124, bits=32, compression=3, extra=b"\x55" * 16)
v["dib124"], v["bmp124"] = d124, bmp(d124, 138)
d_used = dib(bits=8, clr_used=2, extra=b"\x66" * 8 + b"\x77" * 4)
v["dib8used2"], v["bmp8used2"] = d_used, bmp(d_used, 62)
v["dib_jpeg"] = dib(compression=4, extra=b"\xff\xd8" * 8)
v["dib_png"] = dib(compression=5, extra=b"\x89PNG" * 4)
v["dib_header64"] = dib(header=64, extra=b"\0" * 16)
v["dib_bits0"] = dib(bits=0, extra=b"\0" * 16)
v["dib_bits48"] = dib(bits=48, extra=b"\0" * 16)
v["dib_used_65537"] = dib(bits=24, clr_used=65537, extra=b"\0" * 16)
v["dib_short"] = dib()[:39]
v["dib_table_past_end"] = dib(bits=8, extra=b"\0" * 1010)
v["dib_header_past_block"] = struct.pack("<I", 124) + dib()[4:]

# FileGroupDescriptorW.
v["fgd_dir_x"] = fgd([("dir/x.txt", 2**32 + 5)])
v["fgd_two"] = fgd([("a.txt", 0), ("b/\u00e9.bin", 70000)])

for name, data in v.items():
    print(name, data.hex())
