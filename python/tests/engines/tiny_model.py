"""A tiny Llama with random weights, made on the spot: nothing is downloaded.

Head size 64 (the CPU attention kernels take no smaller), a vocabulary of 1000 ids, no tokenizer
(engines get token ids).
"""
import os


def make_tiny_llama(path, layers=2, hidden=128, heads=2, kv_heads=2, vocab=1000,
                    intermediate=256, seed=1234):
    if os.path.exists(os.path.join(path, "config.json")):
        return path
    import torch
    from transformers import LlamaConfig, LlamaForCausalLM

    torch.manual_seed(seed)
    config = LlamaConfig(vocab_size=vocab, hidden_size=hidden, intermediate_size=intermediate,
                         num_hidden_layers=layers, num_attention_heads=heads,
                         num_key_value_heads=kv_heads, head_dim=hidden // heads,
                         max_position_embeddings=4096, torch_dtype="float32",
                         bos_token_id=1, eos_token_id=2, tie_word_embeddings=False)
    model = LlamaForCausalLM(config)
    # Larger weights than the default init, so that greedy outputs depend on the whole prompt
    # and a wrong block shows in the tokens.
    with torch.no_grad():
        for p in model.parameters():
            p.normal_(0.0, 0.08)
    model.save_pretrained(path, safe_serialization=True)
    return path
