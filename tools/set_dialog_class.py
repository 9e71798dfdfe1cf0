#!/usr/bin/env python3
"""Sets the window class of one extended dialog template in a compiled .res file.

windres upper-cases a dialog's CLASS name; this writes it back as given. The new
name must equal the old one apart from case, so the template's layout is unchanged."""
import struct
import sys


def read_id(data, offset):
    """A resource name or ordinal; returns (value, offset after it)."""
    if struct.unpack_from("<H", data, offset)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, offset + 2)[0], offset + 4
    end = offset
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[offset:end].decode("utf-16-le"), end + 2


def set_class(res, dialog_name, class_name):
    offset = 0
    while offset < len(res):
        data_size, header_size = struct.unpack_from("<II", res, offset)
        resource_type, after = read_id(res, offset + 8)
        name, _ = read_id(res, after)
        data = offset + header_size
        if resource_type == 5 and name == dialog_name:
            version, signature = struct.unpack_from("<HH", res, data)
            if (version, signature) != (1, 0xFFFF):
                sys.exit(f"dialog {dialog_name} is not an extended template")
            _, class_offset = read_id(res, data + 26)  # menu
            old_class, class_end = read_id(res, class_offset)
            if not isinstance(old_class, str) or old_class.lower() != class_name.lower():
                sys.exit(f"dialog {dialog_name} has class {old_class!r}, expected {class_name!r}")
            encoded = class_name.encode("utf-16-le")
            return res[:class_offset] + encoded + res[class_offset + len(encoded):]
        offset = (data + data_size + 3) & ~3
    sys.exit(f"no dialog {dialog_name}")


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: set_dialog_class.py IN.res OUT.res DIALOG CLASS")
    source, target, dialog_name, class_name = sys.argv[1:]
    with open(source, "rb") as f:
        res = f.read()
    with open(target, "wb") as f:
        f.write(set_class(res, dialog_name, class_name))


if __name__ == "__main__":
    main()
