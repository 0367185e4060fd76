#!/usr/bin/python3
"""Writes a tiny synthetic streaming transducer that sherpa-onnx loads as an "lstm" model.

It recognises nothing real. The encoder looks at four bands of the 80 log-mel features and
emits one word at the onset of energy in a band: a tone near 300 Hz gives "alpha", near
1150 Hz "bravo", near 2700 Hz "charlie", near 5600 Hz "delta". Silence gives blanks, so the
recogniser's endpoint rules see trailing silence as they would after speech. The encoder's
"h" state carries the previous frame's band levels, which is what makes the onset work
across chunks.

Run with Debian's own Python 3 and its python3-onnx package (not a pyenv interpreter):
    /usr/bin/python3 tools/make_synthetic_transducer.py tests/fixtures/synthetic-transducer

With --encoder-mb N the encoder also carries about N MB of weights in a stack of dense layers
that every chunk runs through, so loading and decoding cost what a real model of that size
costs; their result is multiplied by zero, so the words recognised stay the same. Benchmarks
make such a model at run time (it is never committed):
    /usr/bin/python3 tools/make_synthetic_transducer.py --encoder-mb 40 /tmp/heavy-transducer
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
FEATURE_DIM = 80
CHUNK_SHIFT = 16  # feature frames consumed per chunk ("decode_chunk_len")
CHUNK_SIZE = 20   # feature frames handed to the encoder per chunk ("T")
SUBSAMPLING = 4   # feature frames per encoder output frame, as sherpa-onnx assumes
BANDS = 4
WORDS = ["alpha", "bravo", "charlie", "delta"]
VOCAB = 1 + len(WORDS)  # blank first
THRESHOLD = 2.0  # log-mel level that counts as "sound in this band"


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name=name)


def model(graph, metadata):
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                          producer_name="talvenor-synthetic", producer_version="1")
    m.ir_version = 7
    for key, value in metadata.items():
        entry = m.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    onnx.checker.check_model(m)
    return m


HEAVY_WIDTH = 1024  # width of the dense layers of a heavy encoder


def heavy_layers(megabytes):
    """Dense tanh layers over the chunk's features, about `megabytes` MB of weights in all.

    Answers the nodes, the initialisers and the name of a [N, 1, 1] output that is always 0."""
    rng = np.random.default_rng(7)
    layer_bytes = HEAVY_WIDTH * HEAVY_WIDTH * 4
    count = max(1, int(round(megabytes * 1e6 / layer_bytes)))
    nodes = [helper.make_node("MatMul", ["x", "heavy_in"], ["heavy_0"])]
    inits = [const("heavy_in", (rng.standard_normal((FEATURE_DIM, HEAVY_WIDTH)) / np.sqrt(FEATURE_DIM)).astype(np.float32))]
    for i in range(count):
        weight = "heavy_w%d" % i
        inits.append(const(weight, (rng.standard_normal((HEAVY_WIDTH, HEAVY_WIDTH)) / np.sqrt(HEAVY_WIDTH)).astype(np.float32)))
        nodes.append(helper.make_node("MatMul", ["heavy_%d" % i, weight], ["heavy_mm%d" % i]))
        # tanh keeps every value finite, so multiplying by zero gives exactly zero.
        nodes.append(helper.make_node("Tanh", ["heavy_mm%d" % i], ["heavy_%d" % (i + 1)]))
    nodes.append(helper.make_node("ReduceMean", ["heavy_%d" % count], ["heavy_mean"], axes=[1, 2], keepdims=1))
    nodes.append(helper.make_node("Mul", ["heavy_mean", "zero_f"], ["heavy_zero"]))
    return nodes, inits, "heavy_zero"


def encoder(heavy_mb=0):
    frames_out = CHUNK_SHIFT // SUBSAMPLING
    per_band = FEATURE_DIM // BANDS
    nodes = [
        # The chunk's first CHUNK_SHIFT frames, averaged in groups of SUBSAMPLING.
        helper.make_node("Slice", ["x", "zero1", "shift1", "one1"], ["chunk"]),
        helper.make_node("Reshape", ["chunk", "groups_shape"], ["groups"]),
        helper.make_node("ReduceMean", ["groups"], ["frames"], axes=[2], keepdims=0),
        # Loudest mel bin of each band per output frame: S [N, frames, BANDS].
        helper.make_node("Reshape", ["frames", "bands_shape"], ["banded"]),
        helper.make_node("ReduceMax", ["banded"], ["levels"], axes=[3], keepdims=0),
        # Each frame's previous levels: the carried state, then this chunk's frames.
        helper.make_node("Transpose", ["h"], ["carried"], perm=[1, 0, 2]),
        helper.make_node("Slice", ["levels", "zero1", "last_start", "one1"], ["earlier"]),
        helper.make_node("Concat", ["carried", "earlier"], ["previous"], axis=1),
        # Onset score: positive only when a band rises from below to above the threshold.
        helper.make_node("Sub", ["levels", "threshold"], ["above"]),
        helper.make_node("Sub", ["threshold", "previous"], ["was_below"]),
        helper.make_node("Min", ["above", "was_below"], ["onset"]),
        # Blank scores 0: it wins wherever no band has an onset.
        helper.make_node("ReduceMax", ["onset"], ["onset_max"], axes=[2], keepdims=1),
        helper.make_node("Mul", ["onset_max", "zero_f"], ["blank_light" if heavy_mb else "blank"]),
        helper.make_node("Concat", ["blank", "onset"], ["encoder_out"], axis=2),
        # Carry the last frame's levels to the next chunk.
        helper.make_node("Slice", ["levels", "last_start", "last_end", "one1"], ["last"]),
        helper.make_node("Transpose", ["last"], ["next_h"], perm=[1, 0, 2]),
        helper.make_node("Identity", ["c"], ["next_c"]),
    ]
    inits = [
        const("zero1", np.array([0], dtype=np.int64)),
        const("one1", np.array([1], dtype=np.int64)),
        const("shift1", np.array([CHUNK_SHIFT], dtype=np.int64)),
        const("last_start", np.array([frames_out - 1], dtype=np.int64)),
        const("last_end", np.array([frames_out], dtype=np.int64)),
        const("groups_shape", np.array([0, frames_out, SUBSAMPLING, FEATURE_DIM], dtype=np.int64)),
        const("bands_shape", np.array([0, frames_out, BANDS, per_band], dtype=np.int64)),
        const("threshold", np.array(THRESHOLD, dtype=np.float32)),
        const("zero_f", np.array(0.0, dtype=np.float32)),
    ]
    if heavy_mb:
        extra_nodes, extra_inits, zero = heavy_layers(heavy_mb)
        # The heavy result joins the blank score, so no runtime can leave it out.
        nodes = nodes[:-4] + extra_nodes + [helper.make_node("Add", ["blank_light", zero], ["blank"])] + nodes[-4:]
        inits += extra_inits
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", CHUNK_SIZE, FEATURE_DIM]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, "N", BANDS]),
         helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, "N", BANDS])],
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", frames_out, VOCAB]),
         helper.make_tensor_value_info("next_h", TensorProto.FLOAT, [1, "N", BANDS]),
         helper.make_tensor_value_info("next_c", TensorProto.FLOAT, [1, "N", BANDS])],
        inits)
    return model(graph, {
        "model_type": "lstm",
        "num_encoder_layers": 1,
        "T": CHUNK_SIZE,
        "decode_chunk_len": CHUNK_SHIFT,
        "rnn_hidden_size": BANDS,
        "d_model": BANDS,
    })


def decoder():
    # The context does not steer this model: the decoder contributes zeros.
    nodes = [
        helper.make_node("Gather", ["embedding", "y"], ["embedded"], axis=0),
        helper.make_node("Flatten", ["embedded"], ["decoder_out"], axis=1),
    ]
    inits = [const("embedding", np.zeros((VOCAB, VOCAB), dtype=np.float32))]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("y", TensorProto.INT64, ["N", 1])],
        [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", VOCAB])],
        inits)
    return model(graph, {"vocab_size": VOCAB, "context_size": 1})


def joiner():
    nodes = [helper.make_node("Add", ["encoder_out", "decoder_out"], ["logit"])]
    graph = helper.make_graph(
        nodes, "joiner",
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", VOCAB]),
         helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", VOCAB])],
        [helper.make_tensor_value_info("logit", TensorProto.FLOAT, ["N", VOCAB])],
        [])
    return model(graph, {})


def main():
    args = sys.argv[1:]
    heavy_mb = 0
    if len(args) >= 2 and args[0] == "--encoder-mb":
        heavy_mb = float(args[1])
        args = args[2:]
    out = args[0] if args else "tests/fixtures/synthetic-transducer"
    os.makedirs(out, exist_ok=True)
    onnx.save(encoder(heavy_mb), os.path.join(out, "encoder.onnx"))
    onnx.save(decoder(), os.path.join(out, "decoder.onnx"))
    onnx.save(joiner(), os.path.join(out, "joiner.onnx"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write("<blk> 0\n")
        for i, word in enumerate(WORDS, start=1):
            f.write("\u2581%s %d\n" % (word, i))


if __name__ == "__main__":
    main()
