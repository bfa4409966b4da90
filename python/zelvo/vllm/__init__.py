"""vLLM's KV connector over the store: `ZelvoConnector`.

    LLM(model=..., kv_transfer_config={
        "kv_connector": "ZelvoConnector",
        "kv_connector_module_path": "zelvo.vllm",
        "kv_role": "kv_both",
        "kv_connector_extra_config": {"meta_service_url": "tcp://127.0.0.1:5555"},
    })

See zelvo.vllm.connector for what it does and the settings it takes. The connector (and vLLM)
is imported when first named, so that zelvo.vllm.layout, .transfer and .counters work without
vLLM.
"""

from zelvo.vllm.counters import counters

__all__ = ["ZelvoConnector", "ZelvoConnectorMetadata", "counters"]


def __getattr__(name):
    if name in ("ZelvoConnector", "ZelvoConnectorMetadata"):
        from zelvo.vllm import connector
        return getattr(connector, name)
    raise AttributeError(f"module 'zelvo.vllm' has no attribute {name!r}")
