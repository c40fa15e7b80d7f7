"""Small generated images as base64 payloads, and decoding of composed results."""

from __future__ import annotations

import base64
import io

import numpy as np
from PIL import Image


def noise_image(width: int, height: int, seed: int = 0, mode: str = "RGB") -> Image.Image:
    """An image whose every pixel differs from its neighbours, so that any shift shows."""
    rng = np.random.default_rng(seed)
    channels = len(mode)
    pixels = rng.integers(0, 256, size=(height, width, channels), dtype=np.uint8)
    if mode == "RGBA":
        pixels[..., 3] = 255
    return Image.fromarray(pixels, mode)


def to_b64(image: Image.Image, fmt: str = "PNG") -> str:
    buffer = io.BytesIO()
    image.save(buffer, format=fmt)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


def png_b64(width: int, height: int, seed: int = 0) -> str:
    return to_b64(noise_image(width, height, seed))


def decode(payload: str) -> Image.Image:
    """Opens a composed result strictly: standard alphabet, nothing skipped."""
    image = Image.open(io.BytesIO(base64.b64decode(payload, validate=True)))
    image.load()
    return image


def pixels(image: Image.Image) -> np.ndarray:
    return np.asarray(image.convert("RGB"))


def solid_png_bytes(width: int = 40, height: int = 20, color=(200, 30, 30)) -> bytes:
    """A one-colour PNG file."""
    buffer = io.BytesIO()
    Image.new("RGB", (width, height), color).save(buffer, format="PNG")
    return buffer.getvalue()


def solid_png_b64(width: int = 40, height: int = 20, color=(200, 30, 30)) -> str:
    """A one-colour PNG as the base64 text that tool results carry."""
    return base64.b64encode(solid_png_bytes(width, height, color)).decode("ascii")
