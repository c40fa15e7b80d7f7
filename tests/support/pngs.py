"""Small PNG images as the base64 text that tool results carry."""

from __future__ import annotations

import base64
import io

from PIL import Image


def png_bytes(width: int = 40, height: int = 20, color=(200, 30, 30)) -> bytes:
    buffer = io.BytesIO()
    Image.new("RGB", (width, height), color).save(buffer, format="PNG")
    return buffer.getvalue()


def png_b64(width: int = 40, height: int = 20, color=(200, 30, 30)) -> str:
    return base64.b64encode(png_bytes(width, height, color)).decode("ascii")
