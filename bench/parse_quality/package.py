"""Writes a zip package (OpenDocument, Office Open XML) whose bytes depend on its content only,
so that an unchanged document keeps its cached PDF."""
import zipfile

_EPOCH = (2024, 1, 1, 0, 0, 0)


def write_package(path, entries):
    """entries: (name, text, compressed) in package order."""
    with zipfile.ZipFile(path, "w") as z:
        for name, text, compressed in entries:
            info = zipfile.ZipInfo(name, date_time=_EPOCH)
            info.compress_type = zipfile.ZIP_DEFLATED if compressed else zipfile.ZIP_STORED
            z.writestr(info, text)
