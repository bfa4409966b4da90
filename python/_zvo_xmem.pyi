from __future__ import annotations
import enum
import typing
__all__: list[str] = ['xmem_bm_copy_type']
class xmem_bm_copy_type(enum.IntEnum):
    """
    An enumeration.
    """
    XMEM_BM_COPY_DEVICE_TO_STORE: typing.ClassVar[xmem_bm_copy_type]
    XMEM_BM_COPY_HOST_TO_STORE: typing.ClassVar[xmem_bm_copy_type]
    XMEM_BM_COPY_STORE_TO_DEVICE: typing.ClassVar[xmem_bm_copy_type]
    XMEM_BM_COPY_STORE_TO_HOST: typing.ClassVar[xmem_bm_copy_type]
    @classmethod
    def __new__(cls, value):
        ...
