# The on-device recogniser: sherpa-onnx's C interface (declared in SherpaOnnxApi.h),
# found through the build RPATH set in the top CMakeLists.
target_link_libraries(talvenor_core PUBLIC sherpa_onnx_c_api)
