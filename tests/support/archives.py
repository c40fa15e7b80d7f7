"""Archives built in memory for the unpacking and loading tests: gzip files, zip
archives and gzip-compressed tar archives, including hostile ones (absolute names,
`..` components, links, device files), and small .h5ad files made with the
processed-dataset generator."""

from __future__ import annotations

import functools
import gzip
import io
import os
import tarfile
import tempfile
import zipfile
from dataclasses import dataclass

from support.datasets import make_processed_adata


def gz(content: bytes) -> bytes:
    return gzip.compress(content)


def zip_archive(members: dict[str, bytes | None]) -> bytes:
    """Members by stored name; None stores a folder entry (name ending in "/")."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, content in members.items():
            if content is None:
                archive.writestr(zipfile.ZipInfo(name), b"")
            else:
                archive.writestr(name, content)
    return buffer.getvalue()


@dataclass
class TarMember:
    name: str
    content: bytes = b""
    kind: bytes = tarfile.REGTYPE   # REGTYPE, DIRTYPE, SYMTYPE, LNKTYPE, CHRTYPE
    linkname: str = ""
    mode: int = 0o644


def tar_gz(members: list[TarMember | tuple[str, bytes]], compress: bool = True) -> bytes:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz" if compress else "w") as archive:
        for member in members:
            if isinstance(member, tuple):
                member = TarMember(*member)
            info = tarfile.TarInfo(member.name)
            info.type = member.kind
            info.linkname = member.linkname
            info.mode = 0o755 if member.kind == tarfile.DIRTYPE else member.mode
            if member.kind == tarfile.REGTYPE:
                info.size = len(member.content)
                archive.addfile(info, io.BytesIO(member.content))
            else:
                archive.addfile(info)
    return buffer.getvalue()


@functools.lru_cache(maxsize=None)
def h5ad_bytes(label: str) -> bytes:
    """A small processed data matrix as .h5ad bytes, tagged with `uns["dataset"]`
    so a test can tell which file it got back."""
    adata = make_processed_adata(n_cells=40, n_genes=30, results=False)
    adata.uns["dataset"] = label
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "data.h5ad")
        adata.write_h5ad(path)
        with open(path, "rb") as file:
            return file.read()
