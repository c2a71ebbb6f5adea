# Every library comes from Debian packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
# The WebRTC stack: webrtcbin with libnice (the module of transports/webrtc/gst_module only).
pkg_check_modules(GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0 nice)
find_package(JPEG REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

# Asio as the core's runtime: standalone-style options for the whole tree.
# Its non-template parts are compiled once, in the core
# (platform/async_runtime/asio_impl.cpp), instead of in every unit.
add_library(pn_asio INTERFACE)
target_link_libraries(pn_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(pn_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_SEPARATE_COMPILATION)
