# Ringtones sound through Qt Multimedia (MediaTonePlayer.cpp).
find_package(Qt6 REQUIRED COMPONENTS Multimedia)
target_link_libraries(talvenor_core PUBLIC Qt6::Multimedia)
