"""Driver of the recording store probe (store/probe) for the contract tests.

The contract build of ``_pyzvo`` links ``libzelvo_store.so`` from ``$ZVO_CONTRACT_DIR``: a
stand-in with the store's interface that records every call it receives and answers with what
the test scripted. :class:`Probe` wraps its C interface (``store/probe/probe_api.h``) through
ctypes, loaded from the very file that ``_pyzvo`` loaded, so both see one state.

Recorded calls (:meth:`Probe.calls`) are dicts::

    {"seq": 3, "op": "Put", "handle": 1, "thread": 12345, "gil": False,
     "args": {"key": b"k", "buffer": {...}, "config": {...}}}

* ``op``: the store operation's name (``Setup``, ``GetIntoLayers``, ``Put`` ...), or
  ``Construct`` / ``Destroy`` for the handle, ``MetaSetup`` / ``MainForPython`` for the meta
  service process, ``TracerBegin`` / ``TracerClock`` / ``TracerRecord`` for the tracing hooks.
* ``handle``: serial number of the store handle (1 for the first since the process started;
  0 for the meta service and the tracer).
* ``thread``: native id of the calling thread (``threading.get_native_id()``).
* ``gil``: whether the calling thread held the interpreter lock in the operation.
* ``args``: the arguments as received. Keys are ``bytes``; addresses and sizes are ``int``;
  nested lists stay nested. ``direct`` is the signed value received.
  A ``zvo_buffer`` is ``{"addr", "version", "flags", "media", "reserved", "len", "head"}``
  (``head``: up to 64 bytes read at ``addr``). A ``ReplicateConfig`` is
  ``{"replicaNum", "preferredLocalServiceIDs", "addr"}`` (``addr``: where the record lay).
  ``Setup`` and ``MetaSetup`` give ``config`` as a dict of every record member (text members
  as ``str`` up to their NUL, flags as ``bool``, numbers as ``int``) and ``config_bytes`` as the
  whole record image; ``MetaSetup`` and ``MainForPython`` also give ``process``, the address of
  the process object. ``GetLocalServiceId`` gives ``id_in``, the output's value on entry.
  Tracer hooks: ``TracerBegin {"id", "name"}``, ``TracerClock {"value"}`` (values 1000, 2000,
  ... since the last reset), ``TracerRecord {"id", "elapsed", "extra"}``.

Scripts (:meth:`Probe.script`) last until :meth:`Probe.reset`. Unscripted operations answer 0,
or per key: 0, an empty ``KeyInfo``, an absent block (``Get``/``GetBatch``), address 0
(``BatchAlloc``). ``GetLocalServiceId`` writes nothing unless :meth:`Probe.service_id` says so.
"""
import ctypes
import json
import os

STORE_OPS = {
    "Setup", "Init", "Close", "RegisterBuffer", "UnRegisterBuffer", "GetInto", "BatchGetInto",
    "GetIntoLayers", "BatchGetIntoLayers", "PutFrom", "GetLocalServiceId", "BatchPutFrom",
    "PutFromLayers", "BatchPutFromLayers", "Remove", "BatchRemove", "RemoveAll", "IsExist",
    "BatchIsExist", "GetKeyInfo", "BatchGetKeyInfo", "BatchAddLease", "BatchRemoveLease",
    "BatchAlloc", "BatchCopy", "BatchWriteFinish", "Put", "PutBatch", "Get", "GetBatch",
}

OPS_WITH_RECORDS = {"Setup": "local_config", "MetaSetup": "meta_config"}


def _library_path():
    contract_dir = os.environ.get("ZVO_CONTRACT_DIR")
    if not contract_dir:
        raise RuntimeError("ZVO_CONTRACT_DIR is not set: point it at <build>/python/contract")
    return os.path.join(contract_dir, "libzelvo_store.so")


def _decode_bytes(obj):
    if len(obj) == 1 and "b" in obj:
        return bytes.fromhex(obj["b"])
    return obj


class Probe:
    """The probe's C interface. One instance per test process (see the ``probe`` fixture)."""

    def __init__(self, path=None):
        self.path = path or _library_path()
        self.lib = lib = ctypes.CDLL(self.path)
        c_str, u64p = ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64)
        sig = {
            "zvo_probe_reset": ([], None),
            "zvo_probe_calls": ([], c_str),
            "zvo_probe_layout": ([c_str], c_str),
            "zvo_probe_script_status": ([c_str, ctypes.c_int32], None),
            "zvo_probe_script_i32s": ([c_str, ctypes.POINTER(ctypes.c_int32), ctypes.c_size_t], None),
            "zvo_probe_script_u64s": ([c_str, u64p, ctypes.c_size_t], None),
            "zvo_probe_script_key_info": (
                [c_str, ctypes.c_uint64, ctypes.c_uint32,
                 ctypes.POINTER(ctypes.c_int32), ctypes.c_size_t,
                 ctypes.POINTER(ctypes.c_int32), ctypes.c_size_t, u64p, ctypes.c_size_t], None),
            "zvo_probe_script_block": (
                [c_str, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64], None),
            "zvo_probe_script_empty": ([c_str], None),
            "zvo_probe_script_service_id": ([ctypes.c_int, ctypes.c_uint32], None),
            "zvo_probe_throw": ([c_str, c_str, c_str], None),
            "zvo_probe_block": ([c_str], None),
            "zvo_probe_wait_entered": ([c_str, ctypes.c_int], ctypes.c_int),
            "zvo_probe_release": ([c_str], None),
            "zvo_probe_handle_counts": ([u64p, u64p], None),
            "zvo_probe_tracer": ([ctypes.c_int], None),
            "zvo_probe_blocks": ([u64p, u64p], None),
        }
        for name, (argtypes, restype) in sig.items():
            fn = getattr(lib, name)
            fn.argtypes, fn.restype = argtypes, restype
        self._layouts = {}

    # ---- state ----------------------------------------------------------------------------

    def reset(self):
        """Forget calls, scripts, counters and gates (blocked calls go on); tracing off."""
        self.lib.zvo_probe_reset()

    def calls(self, op=None):
        """The recorded calls in order (dicts, see the module docstring), or only those of op
        (a name or a collection of names)."""
        text = self.lib.zvo_probe_calls().decode()
        out = []
        for line in text.splitlines():
            call = json.loads(line, object_hook=_decode_bytes)
            record = OPS_WITH_RECORDS.get(call["op"])
            if record:
                raw = call["args"]["config"]
                call["args"]["config_bytes"] = raw
                call["args"]["config"] = self.decode_record(record, raw)
            out.append(call)
        if op is None:
            return out
        names = {op} if isinstance(op, str) else set(op)
        return [c for c in out if c["op"] in names]

    def store_calls(self):
        """The recorded calls of store operations (handle construction, destruction and tracer
        hooks left out)."""
        return [c for c in self.calls() if c["op"] in STORE_OPS]

    def ops(self):
        """The names of the recorded calls, in order."""
        return [c["op"] for c in self.calls()]

    def only_call(self, op):
        """The args of the single recorded call of op; fails if there is not exactly one."""
        found = self.calls(op)
        assert len(found) == 1, f"expected one {op} call, got {[c['op'] for c in self.calls()]}"
        return found[0]["args"]

    def layout(self, record):
        """[{"name", "offset", "size", "kind"}] of "local_config" or "meta_config"."""
        if record not in self._layouts:
            self._layouts[record] = json.loads(self.lib.zvo_probe_layout(record.encode()))
        return self._layouts[record]

    def decode_record(self, record, raw):
        """Every member of a record image as a dict."""
        fields = {}
        for m in self.layout(record):
            chunk = raw[m["offset"]:m["offset"] + m["size"]]
            kind = m["kind"]
            if kind == "text":
                fields[m["name"]] = chunk.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
            elif kind == "bool":
                fields[m["name"]] = chunk != b"\0"
            else:
                fields[m["name"]] = int.from_bytes(chunk, "little", signed=kind == "i32")
        return fields

    # ---- answers ---------------------------------------------------------------------------

    def script(self, op, status=None, results=None, addresses=None, key_infos=None,
               blocks=None, empty=False):
        """Arrange op's answer.

        status: the int32 returned by a status operation (also GetLocalServiceId's own).
        results: the int32 list of a per-key operation (any length).
        addresses: the u64 list of BatchAlloc.
        key_infos: KeyInfo records for GetKeyInfo (first used) / BatchGetKeyInfo, each a dict
            with size, blob_num, loc, type, gva (missing members are 0 / empty).
        blocks: descriptors for Get (first used) / GetBatch: bytes for a block holding them,
            None for a descriptor without address, or (data, claimed_len) for a block whose
            descriptor claims another length than it holds (data None: no address).
        empty: the list answer of op is empty (whatever the number of keys).
        """
        name = op.encode()
        if empty:
            self.lib.zvo_probe_script_empty(name)
        if status is not None:
            self.lib.zvo_probe_script_status(name, status)
        if results is not None:
            arr = (ctypes.c_int32 * len(results))(*results)
            self.lib.zvo_probe_script_i32s(name, arr, len(results))
        if addresses is not None:
            arr = (ctypes.c_uint64 * len(addresses))(*addresses)
            self.lib.zvo_probe_script_u64s(name, arr, len(addresses))
        for k in key_infos or ():
            loc, typ, gva = k.get("loc", []), k.get("type", []), k.get("gva", [])
            self.lib.zvo_probe_script_key_info(
                name, k.get("size", 0), k.get("blob_num", 0),
                (ctypes.c_int32 * len(loc))(*loc), len(loc),
                (ctypes.c_int32 * len(typ))(*typ), len(typ),
                (ctypes.c_uint64 * len(gva))(*gva), len(gva))
        for b in blocks or ():
            data, claimed = (b if isinstance(b, tuple) else (b, None))
            if data is None:
                self.lib.zvo_probe_script_block(name, 0, None, 0, claimed or 0)
            else:
                data = bytes(data)
                self.lib.zvo_probe_script_block(
                    name, 1, data, len(data), len(data) if claimed is None else claimed)

    def service_id(self, write, value=0):
        """Whether GetLocalServiceId writes its output, and the value it writes."""
        self.lib.zvo_probe_script_service_id(1 if write else 0, value)

    def throw(self, op, kind, message=""):
        """op throws after recording itself: kind is a std exception name (invalid_argument,
        domain_error, length_error, out_of_range, range_error, overflow_error, bad_alloc,
        runtime_error, logic_error) or anything else for a non-standard object."""
        self.lib.zvo_probe_throw(op.encode(), kind.encode(), message.encode())

    # ---- gates -----------------------------------------------------------------------------

    def block(self, op):
        """Calls of op record themselves, then wait for release(op)."""
        self.lib.zvo_probe_block(op.encode())

    def wait_entered(self, op, timeout=10.0):
        """True once a call of op has entered since the last reset (waits up to timeout s)."""
        return bool(self.lib.zvo_probe_wait_entered(op.encode(), int(timeout * 1000)))

    def release(self, op):
        self.lib.zvo_probe_release(op.encode())

    # ---- counters --------------------------------------------------------------------------

    def handle_counts(self):
        """(constructed, destroyed) store handles since the last reset."""
        a, b = ctypes.c_uint64(), ctypes.c_uint64()
        self.lib.zvo_probe_handle_counts(ctypes.byref(a), ctypes.byref(b))
        return a.value, b.value

    def tracer(self, enabled):
        """Set g_tracer.enabled."""
        self.lib.zvo_probe_tracer(1 if enabled else 0)

    def blocks(self):
        """(handed, freed): blocks handed out by Get/GetBatch since the last reset, and how many
        of them were given back to delete[]."""
        a, b = ctypes.c_uint64(), ctypes.c_uint64()
        self.lib.zvo_probe_blocks(ctypes.byref(a), ctypes.byref(b))
        return a.value, b.value

    def blocks_freed(self):
        return self.blocks()[1]
