"""vLLM's KV connector over the store: `ZelvoConnector`.

    LLM(model=..., kv_transfer_config={
        "kv_connector": "ZelvoConnector",
        "kv_connector_module_path": "zelvo.vllm",
        "kv_role": "kv_both",
        "kv_connector_extra_config": {"meta_service_url": "tcp://127.0.0.1:5555"},
    })

See zelvo.vllm.connector for what it does and the settings it takes.
"""

from zelvo.vllm.connector import ZelvoConnector, ZelvoConnectorMetadata, counters

__all__ = ["ZelvoConnector", "ZelvoConnectorMetadata", "counters"]
