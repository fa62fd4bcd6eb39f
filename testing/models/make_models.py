#!/usr/bin/python3
"""Writes tiny speech and punctuation models that the real sherpa-onnx library loads and runs.

They recognise nothing real: the SenseVoice-shaped model writes the word "speech" once for each
voiced stretch of audio, the Paraformer-shaped model always answers "你好", and the
CT-Transformer-shaped punctuation model puts "，" after "world" and "？" after "you"; the
NeMo-transducer-shaped model (encoder, decoder, joiner) also writes "speech" per voiced stretch. That is enough
to test everything between the program and the library with real audio: configuration, paths,
streams, results, silence against speech, punctuation, and the failures.

Usage: make_models.py OUTPUT_DIR. Writes OUTPUT_DIR/sensevoice/{model.int8.onnx,tokens.txt},
OUTPUT_DIR/paraformer/{model.onnx,tokens.txt},
OUTPUT_DIR/nemo/{encoder.onnx,decoder.onnx,joiner.onnx,tokens.txt}, OUTPUT_DIR/punct/model.onnx and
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


def nemo_transducer(directory):
    # Two ids spell the same word, so consecutive words can differ in id: the greedy search asks
    # the joiner again on the same frame after each word, and the joiner tells "already written
    # on this frame" from "a new voiced stretch" by the previous id alone.
    tokens = ["<unk>", "\u2581speech", "\u2581speech", "<blk>"]
    vocab = len(tokens)
    blank = vocab - 1

    # Encoder: [N, 80, T] features -> [N, 1, T]: 0, or at the first frame of each voiced
    # stretch 1 or 2, alternating.
    nodes = [helper.make_node("ReduceMean", ["audio_signal"], ["energy"], axes=[1], keepdims=1),
             const("threshold", np.array(-8.0, dtype=np.float32)),
             helper.make_node("Greater", ["energy", "threshold"], ["voiced_bool"]),
             helper.make_node("Cast", ["voiced_bool"], ["voiced"], to=TensorProto.FLOAT),
             const("pads", np.array([0, 0, 1, 0, 0, 0], dtype=np.int64)),
             helper.make_node("Pad", ["voiced", "pads"], ["padded"]),
             const("starts", np.array([0], dtype=np.int64)),
             const("ends", np.array([-1], dtype=np.int64)),
             const("time_axis", np.array([2], dtype=np.int64)),
             helper.make_node("Slice", ["padded", "starts", "ends", "time_axis"], ["previous"]),
             const("one", np.array(1.0, dtype=np.float32)),
             const("two", np.array(2.0, dtype=np.float32)),
             helper.make_node("Sub", ["one", "previous"], ["not_previous"]),
             helper.make_node("Mul", ["voiced", "not_previous"], ["edge"]),
             const("cumsum_axis", np.array(2, dtype=np.int64)),
             helper.make_node("CumSum", ["edge", "cumsum_axis"], ["count"]),
             helper.make_node("Mod", ["count", "two"], ["parity"], fmod=1),
             helper.make_node("Sub", ["two", "parity"], ["which"]),
             helper.make_node("Mul", ["edge", "which"], ["encoder_out"]),
             helper.make_node("Identity", ["length"], ["encoded_lengths"])]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", 80, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["N"])],
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", 1, "T"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"])])
    save(graph, os.path.join(directory, "encoder.onnx"), {
        "vocab_size": vocab - 1, "subsampling_factor": 1, "normalize_type": "NA",
        "pred_rnn_layers": 1, "pred_hidden": 4, "feat_dim": 80})

    # Decoder: the previous id, as a float, is its whole output; the states pass through.
    nodes = [helper.make_node("Cast", ["targets"], ["targets_float"], to=TensorProto.FLOAT),
             const("unsqueeze_axes", np.array([2], dtype=np.int64)),
             helper.make_node("Unsqueeze", ["targets_float", "unsqueeze_axes"],
                              ["decoder_output"]),
             helper.make_node("Identity", ["target_length"], ["decoder_output_length"]),
             helper.make_node("Identity", ["states_h"], ["next_h"]),
             helper.make_node("Identity", ["states_c"], ["next_c"])]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("states_h", TensorProto.FLOAT, [1, "N", 4]),
         helper.make_tensor_value_info("states_c", TensorProto.FLOAT, [1, "N", 4])],
        [helper.make_tensor_value_info("decoder_output", TensorProto.FLOAT, ["N", 1, 1]),
         helper.make_tensor_value_info("decoder_output_length", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("next_h", TensorProto.FLOAT, [1, "N", 4]),
         helper.make_tensor_value_info("next_c", TensorProto.FLOAT, [1, "N", 4])])
    save(graph, os.path.join(directory, "decoder.onnx"), {})

    # Joiner: id 1 or 2 as the encoder frame asks, unless it was just written; else blank.
    rows = np.zeros((vocab, vocab), dtype=np.float32)
    for index in range(vocab):
        rows[index, index] = 10.0
    nodes = [const("shape", np.array([1, 1, 1, 1], dtype=np.int64)),
             helper.make_node("Reshape", ["encoder_output", "shape"], ["frame"]),
             helper.make_node("Reshape", ["decoder_output", "shape"], ["last"]),
             const("blank_row", rows[blank]),
             const("delta_1", rows[1] - rows[blank]),
             const("delta_2", rows[2] - rows[blank]),
             const("one", np.array(1.0, dtype=np.float32)),
             const("two", np.array(2.0, dtype=np.float32))]
    for word in ("1", "2"):
        nodes += [helper.make_node("Equal", ["frame", word == "1" and "one" or "two"],
                                   ["asks_" + word + "_bool"]),
                  helper.make_node("Cast", ["asks_" + word + "_bool"], ["asks_" + word],
                                   to=TensorProto.FLOAT),
                  helper.make_node("Equal", ["last", word == "1" and "one" or "two"],
                                   ["wrote_" + word + "_bool"]),
                  helper.make_node("Cast", ["wrote_" + word + "_bool"], ["wrote_" + word],
                                   to=TensorProto.FLOAT),
                  helper.make_node("Sub", ["one", "wrote_" + word], ["fresh_" + word]),
                  helper.make_node("Mul", ["asks_" + word, "fresh_" + word], ["emit_" + word]),
                  helper.make_node("Mul", ["emit_" + word, "delta_" + word], ["add_" + word])]
    nodes += [helper.make_node("Add", ["blank_row", "add_1"], ["partial"]),
              helper.make_node("Add", ["partial", "add_2"], ["logits"])]
    graph = helper.make_graph(
        nodes, "joiner",
        [helper.make_tensor_value_info("encoder_output", TensorProto.FLOAT, [1, 1, 1]),
         helper.make_tensor_value_info("decoder_output", TensorProto.FLOAT, [1, 1, 1])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1, 1, vocab])])
    save(graph, os.path.join(directory, "joiner.onnx"), {})
    write_tokens(os.path.join(directory, "tokens.txt"), tokens)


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
    nemo_transducer(os.path.join(out, "nemo"))
    punctuation(os.path.join(out, "punct"))
    plain(os.path.join(out, "plain"))


if __name__ == "__main__":
    main()
