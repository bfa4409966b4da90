"""LMCache's remote storage backend over the store, under zelvo://HOST:PORT.

LMCache finds it through its remote-storage plug-ins. In LMCache's configuration:

    remote_url: "zelvo://127.0.0.1:5555"
    remote_storage_plugins: ["zelvo"]
    extra_config:
      remote_storage_plugin.zelvo.module_path: zelvo.lmcache
      remote_storage_plugin.zelvo.class_name: ZelvoConnectorAdapter
      zelvo.dram_size: 4GB          # any LocalConfig member, as zelvo.<name>
      zelvo.init_bm: false          # lend no memory (blocks then live in a keeper)

HOST:PORT is the meta service (`meta_service_url = tcp://HOST:PORT`). See
zelvo.lmcache.connector for what is stored.
"""

from zelvo.lmcache.connector import ZelvoConnectorAdapter, ZelvoRemoteConnector

__all__ = ["ZelvoConnectorAdapter", "ZelvoRemoteConnector"]
