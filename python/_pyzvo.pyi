from __future__ import annotations
import _zvo_xmem
import collections.abc
import typing
import typing_extensions
__all__: list[str] = ['DistributedObjectStore', 'KeyInfo', 'LocalConfig', 'MetaConfig', 'MetaService', 'ReplicateConfig']
class KeyInfo:
    def __repr__(self) -> str:
        ...
    def __str__(self) -> str:
        ...
    def gva_list(self) -> list[int]:
        ...
    def loc_list(self) -> list[int]:
        ...
    def size(self) -> int:
        ...
    def type_list(self) -> list[int]:
        ...
class ReplicateConfig:
    """
             Configuration for replica allocation policy.
         
    """
    def __init__(self) -> None:
        ...
    @property
    def preferredLocalServiceIDs(self) -> list[int]:
        """
                 List of instance IDs for forced storage. The values in the list must be unique,
                 and the list size must be equal to replicaNum.
        """
    @preferredLocalServiceIDs.setter
    def preferredLocalServiceIDs(self, arg0: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> None:
        ...
    @property
    def replicaNum(self) -> int:
        """
                 Less than or equal to 8.
        """
    @replicaNum.setter
    def replicaNum(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class LocalConfig:
    """
             Local configuration for zelvo client.
         
    """
    def __init__(self) -> None:
        """
                     Default constructor. Initializes with default values.
        """
    def __repr__(self) -> str:
        """
                     Returns a string representation of all member variables.
        """
    def __str__(self) -> str:
        """
                     Returns a string representation of all member variables.
        """
    def str(self) -> str:
        """
                     Returns a string representation of all member variables.
        """
    @property
    def aggregate_io(self) -> bool:
        """
                     Enable read/write aggregate.
        """
    @aggregate_io.setter
    def aggregate_io(self, arg1: bool) -> None:
        ...
    @property
    def aggregate_num(self) -> int:
        """
                     Aggregate number.
        """
    @aggregate_num.setter
    def aggregate_num(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def backend_id(self) -> str:
        """
                     Backend identity for kv_event, e.g. pod IP.
        """
    @backend_id.setter
    def backend_id(self, arg1: str) -> None:
        ...
    @property
    def client_retry_milliseconds(self) -> int:
        """
                     The total retry duration when client requests meta service.
        """
    @client_retry_milliseconds.setter
    def client_retry_milliseconds(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def client_timeout_seconds(self) -> int:
        """
                     Client request timeout in seconds.
        """
    @client_timeout_seconds.setter
    def client_timeout_seconds(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def config_store_tls_ca_crl_path(self) -> str:
        """
                     Config store TLS CA CRL path.
        """
    @config_store_tls_ca_crl_path.setter
    def config_store_tls_ca_crl_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_tls_ca_path(self) -> str:
        """
                     Config store TLS CA certificate path.
        """
    @config_store_tls_ca_path.setter
    def config_store_tls_ca_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_tls_cert_path(self) -> str:
        """
                     Config store TLS certificate path.
        """
    @config_store_tls_cert_path.setter
    def config_store_tls_cert_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_tls_decrypter_path(self) -> str:
        """
                     Config store TLS decrypter library path.
        """
    @config_store_tls_decrypter_path.setter
    def config_store_tls_decrypter_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_tls_enable(self) -> bool:
        """
                     Enable TLS for config_store.
        """
    @config_store_tls_enable.setter
    def config_store_tls_enable(self, arg1: bool) -> None:
        ...
    @property
    def config_store_tls_key_pass_path(self) -> str:
        """
                     Config store TLS key passphrase path.
        """
    @config_store_tls_key_pass_path.setter
    def config_store_tls_key_pass_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_tls_key_path(self) -> str:
        """
                     Config store TLS key path.
        """
    @config_store_tls_key_path.setter
    def config_store_tls_key_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_tls_package_path(self) -> str:
        """
                     Config store TLS package path.
        """
    @config_store_tls_package_path.setter
    def config_store_tls_package_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_url(self) -> str:
        """
                     Config store url.
        """
    @config_store_url.setter
    def config_store_url(self, arg1: str) -> None:
        ...
    @property
    def dram_size(self) -> str:
        """
                     DRAM space usage, supports formats like 1GB, 2MB, etc.
        """
    @dram_size.setter
    def dram_size(self, arg1: str) -> None:
        ...
    @property
    def hbm_size(self) -> str:
        """
                     HBM space usage.
        """
    @hbm_size.setter
    def hbm_size(self, arg1: str) -> None:
        ...
    @property
    def log_level(self) -> str:
        """
                     Log level: debug, info, warn, error.
        """
    @log_level.setter
    def log_level(self, arg1: str) -> None:
        ...
    @property
    def max_dram_size(self) -> str:
        """
                     The MAX size of dram_size in all local processes.
        """
    @max_dram_size.setter
    def max_dram_size(self, arg1: str) -> None:
        ...
    @property
    def max_hbm_size(self) -> str:
        """
                     The MAX size of hbm_size in all local processes.
        """
    @max_hbm_size.setter
    def max_hbm_size(self, arg1: str) -> None:
        ...
    @property
    def meta_service_url(self) -> str:
        """
                     Meta service start-up url.
        """
    @meta_service_url.setter
    def meta_service_url(self, arg1: str) -> None:
        ...
    @property
    def protocol(self) -> str:
        """
                     Data transfer protocol: host_rdma, host_lumo, host_tcp, host_shm, device_rdma, device_lumo,
                     device_lume, device_sdma.
        """
    @protocol.setter
    def protocol(self, arg1: str) -> None:
        ...
    @property
    def read_thread_pool_size(self) -> int:
        """
                     Read thread pool size.
        """
    @read_thread_pool_size.setter
    def read_thread_pool_size(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def tls_ca_crl_path(self) -> str:
        """
                     TLS CA CRL path.
        """
    @tls_ca_crl_path.setter
    def tls_ca_crl_path(self, arg1: str) -> None:
        ...
    @property
    def tls_ca_path(self) -> str:
        """
                     TLS CA certificate path.
        """
    @tls_ca_path.setter
    def tls_ca_path(self, arg1: str) -> None:
        ...
    @property
    def tls_cert_path(self) -> str:
        """
                     TLS certificate path.
        """
    @tls_cert_path.setter
    def tls_cert_path(self, arg1: str) -> None:
        ...
    @property
    def tls_decrypter_path(self) -> str:
        """
                     TLS decrypter library path.
        """
    @tls_decrypter_path.setter
    def tls_decrypter_path(self, arg1: str) -> None:
        ...
    @property
    def tls_enable(self) -> bool:
        """
                     Enable TLS for metaservice.
        """
    @tls_enable.setter
    def tls_enable(self, arg1: bool) -> None:
        ...
    @property
    def tls_key_pass_path(self) -> str:
        """
                     TLS key passphrase path.
        """
    @tls_key_pass_path.setter
    def tls_key_pass_path(self, arg1: str) -> None:
        ...
    @property
    def tls_key_path(self) -> str:
        """
                     TLS key path.
        """
    @tls_key_path.setter
    def tls_key_path(self, arg1: str) -> None:
        ...
    @property
    def tls_package_path(self) -> str:
        """
                     TLS package path.
        """
    @tls_package_path.setter
    def tls_package_path(self, arg1: str) -> None:
        ...
    @property
    def world_size(self) -> int:
        """
                     The maximum supported rank count.
        """
    @world_size.setter
    def world_size(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def write_thread_pool_size(self) -> int:
        """
                     Write thread pool size.
        """
    @write_thread_pool_size.setter
    def write_thread_pool_size(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def xnet_tls_ca_crl_path(self) -> str:
        """
                     XNET TLS CA CRL path.
        """
    @xnet_tls_ca_crl_path.setter
    def xnet_tls_ca_crl_path(self, arg1: str) -> None:
        ...
    @property
    def xnet_tls_ca_path(self) -> str:
        """
                     XNET TLS CA certificate path.
        """
    @xnet_tls_ca_path.setter
    def xnet_tls_ca_path(self, arg1: str) -> None:
        ...
    @property
    def xnet_tls_cert_path(self) -> str:
        """
                     XNET TLS certificate path.
        """
    @xnet_tls_cert_path.setter
    def xnet_tls_cert_path(self, arg1: str) -> None:
        ...
    @property
    def xnet_tls_decrypter_path(self) -> str:
        """
                     XNET TLS decrypter library path.
        """
    @xnet_tls_decrypter_path.setter
    def xnet_tls_decrypter_path(self, arg1: str) -> None:
        ...
    @property
    def xnet_tls_enable(self) -> bool:
        """
                     Enable TLS for XNET.
        """
    @xnet_tls_enable.setter
    def xnet_tls_enable(self, arg1: bool) -> None:
        ...
    @property
    def xnet_tls_key_pass_path(self) -> str:
        """
                     XNET TLS key passphrase path.
        """
    @xnet_tls_key_pass_path.setter
    def xnet_tls_key_pass_path(self, arg1: str) -> None:
        ...
    @property
    def xnet_tls_key_path(self) -> str:
        """
                     XNET TLS key path.
        """
    @xnet_tls_key_path.setter
    def xnet_tls_key_path(self, arg1: str) -> None:
        ...
    @property
    def xnet_url(self) -> str:
        """
                     XNET URL for RDMA network.
        """
    @xnet_url.setter
    def xnet_url(self, arg1: str) -> None:
        ...
class MetaConfig:
    """
                Meta service configuration.
            
    """
    def __init__(self) -> None:
        """
                            Default constructor. Initializes with default values.
        """
    def __repr__(self) -> str:
        """
                     Returns a string representation of all member variables.
        """
    def __str__(self) -> str:
        """
                     Returns a string representation of all member variables.
        """
    def str(self) -> str:
        """
                     Returns a string representation of all member variables.
        """
    @property
    def backup_enable(self) -> bool:
        """
                     Enable or disable meta service backup.
        """
    @backup_enable.setter
    def backup_enable(self, arg1: bool) -> None:
        ...
    @property
    def config_store_tls_ca_crl_path(self) -> str:
        """
                            Config store TLS CA CRL path.
        """
    @config_store_tls_ca_crl_path.setter
    def config_store_tls_ca_crl_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_tls_ca_path(self) -> str:
        """
                            Config store TLS CA certificate path.
        """
    @config_store_tls_ca_path.setter
    def config_store_tls_ca_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_tls_cert_path(self) -> str:
        """
                            Config store TLS certificate path.
        """
    @config_store_tls_cert_path.setter
    def config_store_tls_cert_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_tls_decrypter_path(self) -> str:
        """
                            Config store TLS decrypter library path.
        """
    @config_store_tls_decrypter_path.setter
    def config_store_tls_decrypter_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_tls_enable(self) -> bool:
        """
                            Enable TLS for config store.
        """
    @config_store_tls_enable.setter
    def config_store_tls_enable(self, arg1: bool) -> None:
        ...
    @property
    def config_store_tls_key_pass_path(self) -> str:
        """
                            Config store TLS key passphrase path.
        """
    @config_store_tls_key_pass_path.setter
    def config_store_tls_key_pass_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_tls_key_path(self) -> str:
        """
                            Config store TLS key path.
        """
    @config_store_tls_key_path.setter
    def config_store_tls_key_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_tls_package_path(self) -> str:
        """
                            Config store TLS package path.
        """
    @config_store_tls_package_path.setter
    def config_store_tls_package_path(self, arg1: str) -> None:
        ...
    @property
    def config_store_url(self) -> str:
        """
                            Config store url.
        """
    @config_store_url.setter
    def config_store_url(self, arg1: str) -> None:
        ...
    @property
    def evict_threshold_high(self) -> int:
        """
                        Eviction high threshold in percentage.
        """
    @evict_threshold_high.setter
    def evict_threshold_high(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def evict_threshold_low(self) -> int:
        """
                            Eviction low threshold in percentage.
        """
    @evict_threshold_low.setter
    def evict_threshold_low(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def ha_enable(self) -> bool:
        """
                     Enable or disable high availability deployment.
        """
    @ha_enable.setter
    def ha_enable(self, arg1: bool) -> None:
        ...
    @property
    def kv_events_block_size(self) -> int:
        """
                            block_size for published KV events (0 = omit).
        """
    @kv_events_block_size.setter
    def kv_events_block_size(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def kv_events_enable(self) -> bool:
        """
                            Enable KV cache event publisher (default false).
        """
    @kv_events_enable.setter
    def kv_events_enable(self, arg1: bool) -> None:
        ...
    @property
    def kv_events_endpoint(self) -> str:
        """
                            ZMQ PUB bind endpoint for KV events, e.g. tcp://0.0.0.0:5557.
        """
    @kv_events_endpoint.setter
    def kv_events_endpoint(self, arg1: str) -> None:
        ...
    @property
    def kv_events_hash_as_int(self) -> bool:
        """
                            Emit seq/block hash as low-64-bit int (true, default; aligns vLLM
                            VLLM_KV_EVENTS_USE_INT_BLOCK_HASHES) or full hex string (false).
        """
    @kv_events_hash_as_int.setter
    def kv_events_hash_as_int(self, arg1: bool) -> None:
        ...
    @property
    def kv_events_model_name(self) -> str:
        """
                            Model name tag for published KV events.
        """
    @kv_events_model_name.setter
    def kv_events_model_name(self, arg1: str) -> None:
        ...
    @property
    def kv_events_queue_capacity(self) -> int:
        """
                            Bounded queue capacity for async KV event publishing.
        """
    @kv_events_queue_capacity.setter
    def kv_events_queue_capacity(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def kv_events_tenant_id(self) -> str:
        """
                            tenant_id for published KV events.
        """
    @kv_events_tenant_id.setter
    def kv_events_tenant_id(self, arg1: str) -> None:
        ...
    @property
    def lease_ttl_ms(self) -> int:
        """
                            Default read lease TTL in milliseconds.
        """
    @lease_ttl_ms.setter
    def lease_ttl_ms(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def log_level(self) -> str:
        """
                            Log level: debug, info, warn, error.
        """
    @log_level.setter
    def log_level(self, arg1: str) -> None:
        ...
    @property
    def log_output_target(self) -> str:
        """
                            Log output target: screen (stdout only), file (rotating file only), both (stdout + file).
        """
    @log_output_target.setter
    def log_output_target(self, arg1: str) -> None:
        ...
    @property
    def log_path(self) -> str:
        """
                            Log directory path.
        """
    @log_path.setter
    def log_path(self, arg1: str) -> None:
        ...
    @property
    def log_rotation_file_count(self) -> int:
        """
                            Log rotation file count.
        """
    @log_rotation_file_count.setter
    def log_rotation_file_count(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def log_rotation_file_size(self) -> int:
        """
                            Log rotation file size in MB.
        """
    @log_rotation_file_size.setter
    def log_rotation_file_size(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def meta_service_url(self) -> str:
        """
                            Meta service start-up url.
        """
    @meta_service_url.setter
    def meta_service_url(self, arg1: str) -> None:
        ...
    @property
    def metrics_url(self) -> str:
        """
                            The metrics HTTP service url.
        """
    @metrics_url.setter
    def metrics_url(self, arg1: str) -> None:
        ...
    @property
    def tls_ca_crl_path(self) -> str:
        """
                            TLS CA CRL path.
        """
    @tls_ca_crl_path.setter
    def tls_ca_crl_path(self, arg1: str) -> None:
        ...
    @property
    def tls_ca_path(self) -> str:
        """
                            TLS CA certificate path.
        """
    @tls_ca_path.setter
    def tls_ca_path(self, arg1: str) -> None:
        ...
    @property
    def tls_cert_path(self) -> str:
        """
                     TLS certificate path.
        """
    @tls_cert_path.setter
    def tls_cert_path(self, arg1: str) -> None:
        ...
    @property
    def tls_decrypter_path(self) -> str:
        """
                            TLS decrypter library path.
        """
    @tls_decrypter_path.setter
    def tls_decrypter_path(self, arg1: str) -> None:
        ...
    @property
    def tls_enable(self) -> bool:
        """
                            Enable TLS for metaservice.
        """
    @tls_enable.setter
    def tls_enable(self, arg1: bool) -> None:
        ...
    @property
    def tls_key_pass_path(self) -> str:
        """
                     TLS key passphrase path.
        """
    @tls_key_pass_path.setter
    def tls_key_pass_path(self, arg1: str) -> None:
        ...
    @property
    def tls_key_path(self) -> str:
        """
                            TLS key path.
        """
    @tls_key_path.setter
    def tls_key_path(self, arg1: str) -> None:
        ...
    @property
    def tls_package_path(self) -> str:
        """
                            TLS package path.
        """
    @tls_package_path.setter
    def tls_package_path(self, arg1: str) -> None:
        ...
class MetaService:
    """
             Class for zelvo meta service process.
         
    """
    @staticmethod
    def main() -> int:
        """
        Start the meta service process directly. This is a blocking call.
        """
    @staticmethod
    def setup(config: MetaConfig) -> int:
        """
        Set meta service startup config.
        """
class DistributedObjectStore:
    def __init__(self) -> None:
        ...
    def batch_add_lease(self, keys: collections.abc.Sequence[str], leaseTtlMs: typing.SupportsInt | typing.SupportsIndex = 0) -> list[int]:
        ...
    def batch_alloc(self, keys: collections.abc.Sequence[str], sizes: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], media: typing.SupportsInt | typing.SupportsIndex = 1, leaseTtlMs: typing.SupportsInt | typing.SupportsIndex = 0) -> list[int]:
        ...
    def batch_copy(self, gva_ptrs: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], buffer_ptrs: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], sizes: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], direct: typing.SupportsInt | typing.SupportsIndex = _zvo_xmem.xmem_bm_copy_type.XMEM_BM_COPY_DEVICE_TO_STORE) -> int:
        ...
    def batch_copy_layers(self, gva_ptrs: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], buffer_ptrs: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]], sizes: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]], direct: typing.SupportsInt | typing.SupportsIndex = _zvo_xmem.xmem_bm_copy_type.XMEM_BM_COPY_DEVICE_TO_STORE) -> int:
        ...
    def batch_get_into(self, keys: collections.abc.Sequence[str], buffer_ptrs: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], sizes: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], direct: typing.SupportsInt | typing.SupportsIndex = _zvo_xmem.xmem_bm_copy_type.XMEM_BM_COPY_STORE_TO_HOST) -> list[int]:
        """
        Get object data directly into pre-allocated buffers for multiple keys
        """
    def batch_get_into_layers(self, keys: collections.abc.Sequence[str], buffer_ptrs: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]], sizes: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]], direct: typing.SupportsInt | typing.SupportsIndex = _zvo_xmem.xmem_bm_copy_type.XMEM_BM_COPY_STORE_TO_HOST) -> list[int]:
        ...
    def batch_get_key_info(self, keys: collections.abc.Sequence[str], flag: typing.SupportsInt | typing.SupportsIndex = 0) -> list[KeyInfo]:
        ...
    def batch_is_exist(self, keys: collections.abc.Sequence[str]) -> list[int]:
        """
        Check if multiple objects exist. Returns list of results: 1 if exists, 0 if not exists, -1 if error
        """
    def batch_put_from(self, keys: collections.abc.Sequence[str], buffer_ptrs: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], sizes: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], direct: typing.SupportsInt | typing.SupportsIndex = _zvo_xmem.xmem_bm_copy_type.XMEM_BM_COPY_HOST_TO_STORE, replicateConfig: ReplicateConfig = ...) -> list[int]:
        """
        Put object data directly from pre-allocated buffers for multiple keys
        """
    def batch_put_from_layers(self, keys: collections.abc.Sequence[str], buffer_ptrs: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]], sizes: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]], direct: typing.SupportsInt | typing.SupportsIndex = _zvo_xmem.xmem_bm_copy_type.XMEM_BM_COPY_HOST_TO_STORE, replicateConfig: ReplicateConfig = ...) -> list[int]:
        ...
    def batch_remove_lease(self, keys: collections.abc.Sequence[str]) -> int:
        ...
    def batch_write_finish(self, keys: collections.abc.Sequence[str], res: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> list[int]:
        """
        Notify meta service that the writes for the given keys are finished. res is per-key write result (0=OK, non-zero=FAIL). Returns per-key meta service update result.
        """
    def close(self) -> int:
        ...
    def get(self, arg0: str) -> bytes:
        ...
    def get_batch(self, arg0: collections.abc.Sequence[str]) -> list:
        ...
    def get_into(self, key: str, buffer_ptr: typing.SupportsInt | typing.SupportsIndex, size: typing.SupportsInt | typing.SupportsIndex, direct: typing.SupportsInt | typing.SupportsIndex = _zvo_xmem.xmem_bm_copy_type.XMEM_BM_COPY_STORE_TO_HOST) -> int:
        """
        Get object data directly into a pre-allocated buffer
        """
    def get_into_layers(self, key: str, buffer_ptrs: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], sizes: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], direct: typing.SupportsInt | typing.SupportsIndex = _zvo_xmem.xmem_bm_copy_type.XMEM_BM_COPY_STORE_TO_HOST) -> int:
        ...
    def get_key_info(self, key: str, flag: typing.SupportsInt | typing.SupportsIndex = 0) -> KeyInfo:
        ...
    def get_local_service_id(self) -> int:
        """
        Get local serviceId
        """
    def init(self, device_id: typing.SupportsInt | typing.SupportsIndex, init_bm: bool = True) -> int:
        ...
    def is_exist(self, arg0: str) -> int:
        ...
    def put(self, key: str, buf: typing_extensions.Buffer, replicateConfig: ReplicateConfig = ...) -> int:
        ...
    def put_batch(self, keys: collections.abc.Sequence[str], values: collections.abc.Sequence[typing_extensions.Buffer], replicateConfig: ReplicateConfig = ...) -> int:
        ...
    def put_from(self, key: str, buffer_ptr: typing.SupportsInt | typing.SupportsIndex, size: typing.SupportsInt | typing.SupportsIndex, direct: typing.SupportsInt | typing.SupportsIndex = _zvo_xmem.xmem_bm_copy_type.XMEM_BM_COPY_HOST_TO_STORE, replicateConfig: ReplicateConfig = ...) -> int:
        """
        Put object data directly from a pre-allocated buffer
        """
    def put_from_layers(self, key: str, buffer_ptrs: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], sizes: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], direct: typing.SupportsInt | typing.SupportsIndex = _zvo_xmem.xmem_bm_copy_type.XMEM_BM_COPY_HOST_TO_STORE, replicateConfig: ReplicateConfig = ...) -> int:
        ...
    def register_buffer(self, buffer_ptr: typing.SupportsInt | typing.SupportsIndex, size: typing.SupportsInt | typing.SupportsIndex) -> int:
        """
        Register a memory buffer for direct access operations
        """
    def remove(self, arg0: str) -> int:
        ...
    def remove_all(self) -> int:
        ...
    def remove_batch(self, arg0: collections.abc.Sequence[str]) -> list[int]:
        ...
    def setup(self, config: LocalConfig) -> int:
        """
        Setup local configuration
        """
    def unregister_buffer(self, buffer_ptr: typing.SupportsInt | typing.SupportsIndex, size: typing.SupportsInt | typing.SupportsIndex) -> int:
        """
        UnRegister a memory buffer for direct access operations
        """
