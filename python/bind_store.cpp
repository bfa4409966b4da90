// bind_store.cpp: DistributedObjectStore, the Python client of the store: one store handle per
// object and 32 methods, each forwarding to one store operation (store_call.h gives the shape).
//
// Methods are registered in the class's published order; parameters registered without a name
// are positional-only on purpose.
#include <zvo/zelvo_store.h>

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings.h"
#include "store_bytes.h"
#include "store_call.h"

namespace py = pybind11;

namespace zvo_py {
namespace {

using qor::zvo::KeyInfo;
using qor::zvo::ReplicateConfig;
using Keys = std::vector<std::string>;
using U64s = std::vector<uint64_t>;
using NestedU64s = std::vector<std::vector<uint64_t>>;
using Results = std::vector<int32_t>;

// Layered transfers: the span covers building the address lists and the store call.
template <typename Call>
auto traced(TracePoint point, Call&& call) {
  TraceSpan span(point);
  return call(span);
}

}  // namespace

void bind_store(py::module_& m) {
  // Made once here, shared by every call that omits it.
  py::object default_replicate = py::cast(ReplicateConfig());
  auto replicate_arg = [&] { return py::arg("replicateConfig") = default_replicate; };
  auto direct_arg = [](xmem_bm_copy_type d) { return py::arg("direct") = d; };

  py::class_<Store, std::unique_ptr<Store>> cls(m, "DistributedObjectStore");

  // The handle is made with the lock held; a second __init__ on the same object is ignored by
  // the binding layer, so the first handle stays. The holder deletes it through the virtual
  // destructor when the object dies, without Close.
  cls.def(py::init<>());

  cls.def(
      "setup",
      [](Store& s, const local_config& config) {
        return without_gil([&] { return s.Setup(config); });
      },
      py::arg("config"), "Setup local configuration");

  cls.def(
      "init",
      [](Store& s, uint32_t device_id, bool init_bm) {
        return without_gil([&] { return s.Init(device_id, init_bm); });
      },
      py::arg("device_id"), py::arg("init_bm") = true);

  // ---- key management ---------------------------------------------------------------------

  cls.def("remove", [](Store& s, const std::string& key) {
    return without_gil([&] { return s.Remove(key); });
  });

  cls.def("remove_batch", [](Store& s, const Keys& keys) {
    return without_gil([&] { return s.BatchRemove(keys); });
  });

  cls.def("remove_all", [](Store& s) { return without_gil([&] { return s.RemoveAll(); }); });

  cls.def("is_exist", [](Store& s, const std::string& key) {
    return without_gil([&] { return s.IsExist(key); });
  });

  cls.def(
      "batch_is_exist",
      [](Store& s, const Keys& keys) { return without_gil([&] { return s.BatchIsExist(keys); }); },
      py::arg("keys"),
      "Check if multiple objects exist. Returns list of results: 1 if exists, 0 if not exists, "
      "-1 if error");

  cls.def(
      "get_key_info",
      [](Store& s, const std::string& key, uint32_t flag) {
        return without_gil([&] { return s.GetKeyInfo(key, flag); });
      },
      py::arg("key"), py::arg("flag") = 0);

  cls.def(
      "batch_get_key_info",
      [](Store& s, const Keys& keys, uint32_t flag) {
        return without_gil([&] { return s.BatchGetKeyInfo(keys, flag); });
      },
      py::arg("keys"), py::arg("flag") = 0);

  cls.def(
      "batch_add_lease",
      [](Store& s, const Keys& keys, uint64_t lease_ttl_ms) {
        return without_gil([&] { return s.BatchAddLease(keys, lease_ttl_ms); });
      },
      py::arg("keys"), py::arg("leaseTtlMs") = 0);

  cls.def(
      "batch_remove_lease",
      [](Store& s, const Keys& keys) {
        return without_gil([&] { return s.BatchRemoveLease(keys); });
      },
      py::arg("keys"));

  // Close keeps the lock: no other Python thread runs while the handle shuts down.
  cls.def("close", [](Store& s) { return s.Close(); });

  // ---- registered buffers and direct transfers --------------------------------------------

  cls.def(
      "register_buffer",
      [](Store& s, uint64_t buffer_ptr, uint64_t size) {
        return without_gil([&] { return s.RegisterBuffer(buffer_ptr, size); });
      },
      py::arg("buffer_ptr"), py::arg("size"),
      "Register a memory buffer for direct access operations");

  cls.def(
      "unregister_buffer",
      [](Store& s, uint64_t buffer_ptr, uint64_t size) {
        return without_gil([&] { return s.UnRegisterBuffer(buffer_ptr, size); });
      },
      py::arg("buffer_ptr"), py::arg("size"),
      "UnRegister a memory buffer for direct access operations");

  cls.def(
      "get_into",
      [](Store& s, const std::string& key, uint64_t buffer_ptr, uint64_t size, int32_t direct) {
        return without_gil(
            [&] { return s.GetInto(key, buffer_ptr, size, copy_direction(direct)); });
      },
      py::arg("key"), py::arg("buffer_ptr"), py::arg("size"),
      direct_arg(XMEM_BM_COPY_STORE_TO_HOST),
      "Get object data directly into a pre-allocated buffer");

  cls.def(
      "batch_get_into",
      [](Store& s, const Keys& keys, const U64s& buffer_ptrs, const U64s& sizes, int32_t direct) {
        std::vector<void*> addresses = to_addresses(buffer_ptrs);
        return without_gil(
            [&] { return s.BatchGetInto(keys, addresses, sizes, copy_direction(direct)); });
      },
      py::arg("keys"), py::arg("buffer_ptrs"), py::arg("sizes"),
      direct_arg(XMEM_BM_COPY_STORE_TO_HOST),
      "Get object data directly into pre-allocated buffers for multiple keys");

  // ---- layered transfers ------------------------------------------------------------------

  cls.def(
      "get_into_layers",
      [](Store& s, const std::string& key, const U64s& buffer_ptrs, const U64s& sizes,
         int32_t direct) {
        return traced(kTraceGetLayers, [&](const TraceSpan& span) {
          std::vector<void*> addresses = to_addresses(buffer_ptrs);
          return without_gil([&] {
            int32_t status = s.GetIntoLayers(key, addresses, sizes, copy_direction(direct));
            span.end();
            return status;
          });
        });
      },
      py::arg("key"), py::arg("buffer_ptrs"), py::arg("sizes"),
      direct_arg(XMEM_BM_COPY_STORE_TO_HOST));

  cls.def(
      "batch_get_into_layers",
      [](Store& s, const Keys& keys, const NestedU64s& buffer_ptrs, const NestedU64s& sizes,
         int32_t direct) {
        return traced(kTraceBatchGetLayers, [&](const TraceSpan& span) {
          std::vector<std::vector<void*>> addresses = to_address_lists(buffer_ptrs);
          return without_gil([&] {
            Results results =
                s.BatchGetIntoLayers(keys, addresses, sizes, copy_direction(direct));
            span.end();
            return results;
          });
        });
      },
      py::arg("keys"), py::arg("buffer_ptrs"), py::arg("sizes"),
      direct_arg(XMEM_BM_COPY_STORE_TO_HOST));

  // ---- lifecycle: service id --------------------------------------------------------------

  cls.def(
      "get_local_service_id",
      [](Store& s) {
        // All bits set stands for "the store gave none"; the operation's status is not used.
        uint32_t id = 0xFFFFFFFFu;
        without_gil([&] { (void)s.GetLocalServiceId(id); });
        return id;
      },
      "Get local serviceId");

  // ---- direct writes ----------------------------------------------------------------------

  cls.def(
      "put_from",
      [](Store& s, const std::string& key, uint64_t buffer_ptr, uint64_t size, int32_t direct,
         const ReplicateConfig& config) {
        return without_gil(
            [&] { return s.PutFrom(key, buffer_ptr, size, copy_direction(direct), config); });
      },
      py::arg("key"), py::arg("buffer_ptr"), py::arg("size"),
      direct_arg(XMEM_BM_COPY_HOST_TO_STORE), replicate_arg(),
      "Put object data directly from a pre-allocated buffer");

  cls.def(
      "batch_put_from",
      [](Store& s, const Keys& keys, const U64s& buffer_ptrs, const U64s& sizes, int32_t direct,
         const ReplicateConfig& config) {
        std::vector<void*> addresses = to_addresses(buffer_ptrs);
        return without_gil([&] {
          return s.BatchPutFrom(keys, addresses, sizes, copy_direction(direct), config);
        });
      },
      py::arg("keys"), py::arg("buffer_ptrs"), py::arg("sizes"),
      direct_arg(XMEM_BM_COPY_HOST_TO_STORE), replicate_arg(),
      "Put object data directly from pre-allocated buffers for multiple keys");

  cls.def(
      "put_from_layers",
      [](Store& s, const std::string& key, const U64s& buffer_ptrs, const U64s& sizes,
         int32_t direct, const ReplicateConfig& config) {
        return traced(kTracePutLayers, [&](const TraceSpan& span) {
          std::vector<void*> addresses = to_addresses(buffer_ptrs);
          return without_gil([&] {
            int32_t status =
                s.PutFromLayers(key, addresses, sizes, copy_direction(direct), config);
            span.end();
            return status;
          });
        });
      },
      py::arg("key"), py::arg("buffer_ptrs"), py::arg("sizes"),
      direct_arg(XMEM_BM_COPY_HOST_TO_STORE), replicate_arg());

  cls.def(
      "batch_put_from_layers",
      [](Store& s, const Keys& keys, const NestedU64s& buffer_ptrs, const NestedU64s& sizes,
         int32_t direct, const ReplicateConfig& config) {
        return traced(kTraceBatchPutLayers, [&](const TraceSpan& span) {
          std::vector<std::vector<void*>> addresses = to_address_lists(buffer_ptrs);
          return without_gil([&] {
            Results results =
                s.BatchPutFromLayers(keys, addresses, sizes, copy_direction(direct), config);
            span.end();
            return results;
          });
        });
      },
      py::arg("keys"), py::arg("buffer_ptrs"), py::arg("sizes"),
      direct_arg(XMEM_BM_COPY_HOST_TO_STORE), replicate_arg());

  // ---- two-phase writes -------------------------------------------------------------------

  cls.def(
      "batch_alloc",
      [](Store& s, const Keys& keys, const U64s& sizes, uint16_t media, uint64_t lease_ttl_ms) {
        return without_gil([&] { return s.BatchAlloc(keys, sizes, media, lease_ttl_ms); });
      },
      py::arg("keys"), py::arg("sizes"), py::arg("media") = 1, py::arg("leaseTtlMs") = 0);

  cls.def(
      "batch_copy",
      [](Store& s, const U64s& gva_ptrs, const U64s& buffer_ptrs, const U64s& sizes,
         int32_t direct) -> int32_t {
        // The store takes three parallel lists; refuse ragged ones here.
        if (gva_ptrs.size() != buffer_ptrs.size() || gva_ptrs.size() != sizes.size()) return -1;
        std::vector<void*> gva_addresses, buffer_addresses;
        gva_addresses.reserve(gva_ptrs.size());
        buffer_addresses.reserve(gva_ptrs.size());
        for (size_t i = 0; i < gva_ptrs.size(); ++i) {
          gva_addresses.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(gva_ptrs[i])));
          buffer_addresses.push_back(
              reinterpret_cast<void*>(static_cast<uintptr_t>(buffer_ptrs[i])));
        }
        return without_gil([&] {
          return s.BatchCopy(gva_addresses, buffer_addresses, sizes, copy_direction(direct));
        });
      },
      py::arg("gva_ptrs"), py::arg("buffer_ptrs"), py::arg("sizes"),
      direct_arg(XMEM_BM_COPY_DEVICE_TO_STORE));

  cls.def(
      "batch_copy_layers",
      [](Store& s, const U64s& gva_ptrs, const NestedU64s& buffer_ptrs, const NestedU64s& sizes,
         int32_t direct) -> int32_t {
        const size_t keys = gva_ptrs.size();
        if (buffer_ptrs.size() != keys || sizes.size() != keys) return -1;
        // A key with fewer sizes than layers has layers of unknown size: refuse the batch
        // rather than copy a part of it.
        size_t layers = 0;
        for (size_t i = 0; i < keys; ++i) {
          if (sizes[i].size() < buffer_ptrs[i].size()) return -1;
          layers += buffer_ptrs[i].size();
        }
        std::vector<void*> gva_addresses, buffer_addresses;
        U64s flat_sizes;
        gva_addresses.reserve(layers);
        buffer_addresses.reserve(layers);
        flat_sizes.reserve(layers);
        for (size_t i = 0; i < keys; ++i) {
          // A key's layers lie back to back from its own global address (wrapping arithmetic).
          uint64_t cursor = gva_ptrs[i];
          for (size_t j = 0; j < buffer_ptrs[i].size(); ++j) {
            gva_addresses.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(cursor)));
            buffer_addresses.push_back(
                reinterpret_cast<void*>(static_cast<uintptr_t>(buffer_ptrs[i][j])));
            flat_sizes.push_back(sizes[i][j]);
            cursor += sizes[i][j];
          }
        }
        return without_gil([&] {
          return s.BatchCopy(gva_addresses, buffer_addresses, flat_sizes,
                             copy_direction(direct));
        });
      },
      py::arg("gva_ptrs"), py::arg("buffer_ptrs"), py::arg("sizes"),
      direct_arg(XMEM_BM_COPY_DEVICE_TO_STORE));

  cls.def(
      "batch_write_finish",
      [](Store& s, const Keys& keys, const Results& res) -> Results {
        if (keys.size() != res.size()) return Results(keys.size(), -1);
        return without_gil([&] { return s.BatchWriteFinish(keys, res); });
      },
      py::arg("keys"), py::arg("res"),
      "Notify meta service that the writes for the given keys are finished. res is per-key "
      "write result (0=OK, non-zero=FAIL). Returns per-key meta service update result.");

  // ---- byte-level put and get -------------------------------------------------------------

  cls.def(
      "put",
      [](Store& s, const std::string& key, const py::buffer& buf, const ReplicateConfig& config) {
        ReadOnlyViews views(1);
        zvo_buffer block = views.add(buf);
        return without_gil([&] { return s.Put(key, block, config); });
      },
      py::arg("key"), py::arg("buf"), replicate_arg());

  cls.def(
      "put_batch",
      [](Store& s, const Keys& keys, const std::vector<py::buffer>& values,
         const ReplicateConfig& config) {
        ReadOnlyViews views(values.size());
        std::vector<zvo_buffer> blocks;
        blocks.reserve(values.size());
        for (const auto& value : values) blocks.push_back(views.add(value));
        return without_gil([&] { return s.PutBatch(keys, blocks, config); });
      },
      py::arg("keys"), py::arg("values"), replicate_arg());

  cls.def("get", [](Store& s, const std::string& key) -> py::bytes {
    // Taking the block over allocates nothing, so it cannot fail and leak the block.
    ReturnedBlocks blocks(without_gil([&] { return s.Get(key); }), /*keep_one=*/true);
    if (!blocks.present(0)) return py::bytes("", 0);
    return blocks.take(0);
  });

  cls.def("get_batch", [](Store& s, const Keys& keys) -> py::list {
    py::bytes empty("", 0);  // one object for every key without data
    ReturnedBlocks blocks(without_gil([&] { return s.GetBatch(keys); }));
    // A store answering with too few descriptors leaves the rest absent; surplus blocks are
    // freed with the rest of `blocks`.
    py::list out(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      py::object item = blocks.present(i) ? py::object(blocks.take(i)) : empty;
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return out;
  });
}

}  // namespace zvo_py
