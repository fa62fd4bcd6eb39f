# Writes a C++ fragment defining manifest_text: a model manifest listing the SenseVoice-shaped
# synthetic model's files with their sizes and SHA-256 digests.
# Usage: cmake -DMODEL_DIR=<dir with model.int8.onnx and tokens.txt> -DOUTPUT=<file> -P this
set(_entries "")
foreach(_name model.int8.onnx tokens.txt)
    file(SHA256 "${MODEL_DIR}/${_name}" _digest)
    file(SIZE "${MODEL_DIR}/${_name}" _size)
    list(APPEND _entries "    \"${_name}\": {\"size\": ${_size}, \"sha256\": \"${_digest}\"}")
endforeach()
list(JOIN _entries ",\n" _files)
file(WRITE "${OUTPUT}.tmp"
     "constexpr std::string_view manifest_text = R\"json({\n  \"sensevoice\": {\n${_files}\n  }\n})json\";\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
