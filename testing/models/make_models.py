#!/usr/bin/python3
"""Writes tiny speech and punctuation models that the real sherpa-onnx library loads and runs.

They recognise nothing real: the SenseVoice-shaped model writes the word "speech" once for each
voiced stretch of audio, the Paraformer-shaped model always answers "你好", and the
CT-Transformer-shaped punctuation model puts "，" after "world" and "？" after "you". That is enough
to test everything between the program and the library with real audio: configuration, paths,
streams, results, silence against speech, punctuation, and the failures.

Usage: make_models.py OUTPUT_DIR. Writes OUTPUT_DIR/sensevoice/{model.int8.onnx,tokens.txt},
OUTPUT_DIR/paraformer/{model.onnx,tokens.txt}, OUTPUT_DIR/punct/model.onnx and
OUTPUT_DIR/plain/model.onnx (a valid graph without metadata, which the library refuses by ending
the process: only for tests that run it in a child process).
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
LFR_WINDOW = 7
LFR_SHIFT = 6
FEATURE_DIM = 80 * LFR_WINDOW


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name))


def save(graph, path, metadata):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="quillsong-tests")
    model.ir_version = 7
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def write_tokens(path, tokens):
    with open(path, "w", encoding="utf-8") as out:
        for index, token in enumerate(tokens):
            out.write(f"{token} {index}\n")


def batch_expand(nodes, source, tail, name):
    """Nodes giving the shape [batch of source, *tail] as an int64 tensor named name."""
    nodes.append(helper.make_node("Shape", [source], [name + "_shape"]))
    nodes.append(const(name + "_zero", np.array([0], dtype=np.int64)))
    nodes.append(helper.make_node("Gather", [name + "_shape", name + "_zero"], [name + "_batch"],
                                  axis=0))
    nodes.append(const(name + "_tail", np.array(tail, dtype=np.int64)))
    nodes.append(helper.make_node("Concat", [name + "_batch", name + "_tail"], [name], axis=0))


def sense_voice(directory):
    # blank, the four query tags, then the one word it knows.
    tokens = ["<blank>", "<|en|>", "<|NEUTRAL|>", "<|Speech|>", "<|woitn|>", "\u2581speech"]
    vocab = len(tokens)
    nodes = []
    # One frame is voiced when its mean log-mel energy is above -8 (silence sits near -15).
    nodes.append(helper.make_node("ReduceMean", ["x"], ["energy"], axes=[2], keepdims=1))
    nodes.append(const("threshold", np.array(-8.0, dtype=np.float32)))
    nodes.append(helper.make_node("Greater", ["energy", "threshold"], ["voiced_bool"]))
    nodes.append(helper.make_node("Cast", ["voiced_bool"], ["voiced"], to=TensorProto.FLOAT))
    blank_row = np.zeros(vocab, dtype=np.float32)
    blank_row[0] = 10.0
    word_row = np.zeros(vocab, dtype=np.float32)
    word_row[5] = 10.0
    nodes.append(const("blank_row", blank_row))
    nodes.append(const("word_delta", word_row - blank_row))
    nodes.append(helper.make_node("Mul", ["voiced", "word_delta"], ["frame_delta"]))
    nodes.append(helper.make_node("Add", ["frame_delta", "blank_row"], ["frame_logits"]))
    # The four leading query frames carry language, emotion, event and normalisation tags.
    query = np.zeros((1, 4, vocab), dtype=np.float32)
    for frame in range(4):
        query[0, frame, frame + 1] = 10.0
    nodes.append(const("query", query))
    batch_expand(nodes, "x", [4, vocab], "query_shape")
    nodes.append(helper.make_node("Expand", ["query", "query_shape"], ["query_logits"]))
    nodes.append(helper.make_node("Concat", ["query_logits", "frame_logits"], ["logits"], axis=1))
    graph = helper.make_graph(
        nodes, "sense_voice",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", FEATURE_DIM]),
         helper.make_tensor_value_info("x_length", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("language", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("text_norm", TensorProto.INT32, ["N"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", "U", vocab])])
    metadata = {
        "vocab_size": vocab, "blank_id": 0, "lfr_window_size": LFR_WINDOW,
        "lfr_window_shift": LFR_SHIFT, "normalize_samples": 1, "with_itn": 14, "without_itn": 15,
        "lang_auto": 0, "lang_zh": 3, "lang_en": 4, "lang_ja": 11, "lang_ko": 12, "lang_yue": 7,
        "neg_mean": ",".join(["0"] * FEATURE_DIM), "inv_stddev": ",".join(["1"] * FEATURE_DIM),
        "comment": "synthetic test model",
    }
    save(graph, os.path.join(directory, "model.int8.onnx"), metadata)
    write_tokens(os.path.join(directory, "tokens.txt"), tokens)


def paraformer(directory):
    tokens = ["<blank>", "<s>", "</s>", "你", "好"]
    vocab = len(tokens)
    steps = np.full((1, 3, vocab), -10.0, dtype=np.float32)
    steps[0, 0, 3] = 0.0
    steps[0, 1, 4] = 0.0
    steps[0, 2, 2] = 0.0
    nodes = [const("steps", steps)]
    batch_expand(nodes, "speech", [3, vocab], "steps_shape")
    nodes.append(helper.make_node("Expand", ["steps", "steps_shape"], ["logits"]))
    nodes.append(const("count", np.array([2], dtype=np.int32)))
    batch_expand(nodes, "speech", [], "count_shape")
    nodes.append(helper.make_node("Expand", ["count", "count_shape"], ["token_num"]))
    graph = helper.make_graph(
        nodes, "paraformer",
        [helper.make_tensor_value_info("speech", TensorProto.FLOAT, ["N", "T", FEATURE_DIM]),
         helper.make_tensor_value_info("speech_lengths", TensorProto.INT32, ["N"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", 3, vocab]),
         helper.make_tensor_value_info("token_num", TensorProto.INT32, ["N"])])
    metadata = {
        "vocab_size": vocab, "lfr_window_size": LFR_WINDOW, "lfr_window_shift": LFR_SHIFT,
        "neg_mean": ",".join(["0"] * FEATURE_DIM), "inv_stddev": ",".join(["1"] * FEATURE_DIM),
    }
    save(graph, os.path.join(directory, "model.onnx"), metadata)
    write_tokens(os.path.join(directory, "tokens.txt"), tokens)


def punctuation(directory):
    words = ["<unk>", "hello", "world", "how", "are", "you"]
    marks = ["<unk>", "_", "，", "。", "？", "、"]
    table = np.full((len(words), len(marks)), -10.0, dtype=np.float32)
    for row, word in enumerate(words):
        mark = {"world": "，", "you": "？"}.get(word, "_")
        table[row, marks.index(mark)] = 0.0
    nodes = [const("table", table),
             helper.make_node("Gather", ["table", "text"], ["logits"], axis=0)]
    graph = helper.make_graph(
        nodes, "ct_transformer",
        [helper.make_tensor_value_info("text", TensorProto.INT32, ["N", "T"]),
         helper.make_tensor_value_info("text_lengths", TensorProto.INT32, ["N"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", "T", len(marks)])])
    metadata = {"tokens": "|".join(words), "vocab_size": len(words),
                "punctuations": "|".join(marks), "unk_symbol": "<unk>"}
    save(graph, os.path.join(directory, "model.onnx"), metadata)


def plain(directory):
    graph = helper.make_graph(
        [helper.make_node("Identity", ["x"], ["y"])], "plain",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N"])])
    save(graph, os.path.join(directory, "model.onnx"), {})


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_models.py OUTPUT_DIR")
    out = sys.argv[1]
    sense_voice(os.path.join(out, "sensevoice"))
    paraformer(os.path.join(out, "paraformer"))
    punctuation(os.path.join(out, "punct"))
    plain(os.path.join(out, "plain"))


if __name__ == "__main__":
    main()
