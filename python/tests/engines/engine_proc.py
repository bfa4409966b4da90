"""One vLLM engine in a process of its own, driven over standard input and output.

    python engine_proc.py '{"model": DIR, "connector": {...extra config...} | null, ...}'

Prints one answer line ("@@answer " and JSON; other lines are vLLM's log) {"ready": true, "startup_s": ...} once the engine is up, then answers each
JSON line of standard input, {"prompt": [token ids], "max_tokens": N}, with one answer line:

    tokens          the greedy output token ids
    num_cached      vLLM's count of prompt tokens it did not compute (its own cache and the
                    connector's)
    external_hits   vLLM's counter of tokens the connector supplied (vllm:external_prefix_cache_hits)
    counters        the connector's counters of this process (zelvo.vllm.counters())
    ttft_s          time to the first token
    elapsed_s       time for the whole request

The engine core runs in this process (VLLM_ENABLE_V1_MULTIPROCESSING=0), so the connector's
counters are this process's. An empty line or end of input stops the engine.
"""
import json
import os
import sys
import time

os.environ.setdefault("VLLM_ENABLE_V1_MULTIPROCESSING", "0")
os.environ.setdefault("VLLM_CPU_KVCACHE_SPACE", "1")
os.environ.setdefault("VLLM_CPU_OMP_THREADS_BIND", "nobind")
os.environ.setdefault("VLLM_LOGGING_LEVEL", "WARNING")


def _answer(value):
    """One answer line; vLLM logs to standard output too, so answers carry a mark."""
    print(ANSWER + json.dumps(value), flush=True)


ANSWER = "@@answer "


def _metric(llm, name):
    total = 0
    for m in llm.get_metrics():
        if m.name == name:
            total += getattr(m, "value", 0) or 0
    return int(total)


def main():
    spec = json.loads(sys.argv[1])
    from vllm import LLM, SamplingParams

    kwargs = dict(model=spec["model"], skip_tokenizer_init=True, enforce_eager=True,
                  max_model_len=spec.get("max_model_len", 1024), dtype=spec.get("dtype", "float32"),
                  block_size=spec.get("block_size", 32), disable_log_stats=False,
                  max_num_seqs=4, seed=0)
    if spec.get("connector") is not None:
        kwargs["kv_transfer_config"] = {
            "kv_connector": "ZelvoConnector",
            "kv_connector_module_path": "zelvo.vllm",
            "kv_role": "kv_both",
            "kv_connector_extra_config": spec["connector"],
        }
    start = time.monotonic()
    llm = LLM(**kwargs)
    _answer({"ready": True, "startup_s": time.monotonic() - start})
    counters = lambda: {}
    if spec.get("connector") is not None:
        from zelvo.vllm import counters
    for line in sys.stdin:
        if not line.strip():
            break
        req = json.loads(line)
        params = SamplingParams(temperature=0.0, max_tokens=req.get("max_tokens", 4),
                                ignore_eos=True, detokenize=False)
        t0 = time.monotonic()
        out = llm.generate([{"prompt_token_ids": req["prompt"]}], params, use_tqdm=False)[0]
        elapsed = time.monotonic() - t0
        m = out.metrics
        ttft = None
        if m is not None and getattr(m, "first_token_latency", None):
            ttft = m.first_token_latency
        _answer({
            "tokens": list(out.outputs[0].token_ids),
            "num_cached": out.num_cached_tokens,
            "external_hits": _metric(llm, "vllm:external_prefix_cache_hits"),
            "counters": counters(),
            "ttft_s": ttft,
            "elapsed_s": elapsed,
        })
    llm = None


if __name__ == "__main__":
    main()
