"""Two vLLM engines sharing prompt blocks through the store (`make demo-vllm`).

Starts a meta service (zelvo-meta) and a keeper (python -m zelvo.keeper) whose memory holds the
blocks, makes a tiny Llama with random weights (nothing is downloaded), then runs engine A,
which serves a prompt and saves its blocks, and engine B, a new process, which serves the same
prefix with another ending and loads the prefix from the store. Prints what each engine did.
"""
import os
import random
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, HERE)

from conftest import Engine, Keeper  # noqa: E402
from processes import free_port, serve  # noqa: E402
from tiny_model import make_tiny_llama  # noqa: E402


def main():
    url = f"tcp://127.0.0.1:{free_port()}"
    print(f"meta service: zelvo-meta --url {url}")
    meta = serve("--url", url)
    keeper = Keeper(url, dram_size="256MB")
    print("keeper: python -m zelvo.keeper --url", url, "--dram-size 256MB")
    rng = random.Random(1)
    prefix = [rng.randrange(3, 1000) for _ in range(8 * 32)]
    connector = {"meta_service_url": url, "init_bm": False, "model_tag": "demo-llama"}
    try:
        with tempfile.TemporaryDirectory() as tmp:
            model = make_tiny_llama(os.path.join(tmp, "llama"))
            for name, prompt in (("A", prefix + [11, 12, 13]), ("B", prefix + [21, 22, 23, 24])):
                print(f"engine {name}: starting (a minute or so)...", flush=True)
                engine = Engine(model, connector)
                try:
                    answer = engine.ask(prompt, 8)
                finally:
                    engine.close()
                c = answer["counters"]
                print(f"engine {name}: {len(prompt)} prompt tokens, output {answer['tokens']}\n"
                      f"  tokens from the store (vLLM's count): {answer['external_hits']}; "
                      f"blocks matched {c.get('matched_blocks', 0)}, loaded "
                      f"{c.get('loaded_blocks', 0)}, saved {c.get('saved_blocks', 0)}; "
                      f"{answer['elapsed_s'] * 1e3:.0f} ms", flush=True)
    finally:
        keeper.stop()
        meta.stop()


if __name__ == "__main__":
    main()
