"""zelvo: inference engines on top of the store module `_pyzvo`.

    zelvo.vllm.ZelvoConnector   vLLM's KV connector (API version 1): prefix blocks of one engine
                                read by others through the store
    zelvo.lmcache               LMCache's remote storage backend under zelvo://HOST:PORT
    zelvo.keeper                a client process that lends the store memory (python -m zelvo.keeper)
    zelvo.keys                  the block keys, chained over the prefix
    zelvo.config                LocalConfig from a plain dict of settings

The package is pure Python; only `_pyzvo` is compiled. Engine packages (vllm, lmcache) are
imported by the submodules that need them, not here.
"""

__all__ = ["config", "keys"]
