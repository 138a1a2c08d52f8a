# An x64 build of the Windows program, for the tests only: wine64 runs it
# on kernels that cannot run 32-bit code. It is never shipped.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
