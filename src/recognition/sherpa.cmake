# The on-device recogniser: sherpa-onnx's C interface (declared in SherpaOnnxApi.h). The
# program does not link it: it opens the library by its full path with the first model.
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/SherpaRecognizer.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  TALVENOR_SHERPA_ONNX_LIBRARY="${SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so")
