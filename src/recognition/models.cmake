# Where the files of the one built-in model that its publisher serves come from: a repository
# on a public model hub (a setting of the build, like the model host).
set(TALVENOR_MODEL_HUB_URL
  "https://huggingface.co/pcstarling/sherpa-onnx-streaming-zipformer-multilingual-int8-2025-02-10/resolve/main"
  CACHE STRING "Public model hub folder of the multilingual built-in model's files")
target_compile_definitions(talvenor_core PUBLIC TALVENOR_DEFAULT_MODEL_HUB_URL="${TALVENOR_MODEL_HUB_URL}")
