# The SDK is one source set built into every program in one of three builds
# (client, daemon, direct). Libraries link only the build-neutral core
# `zym2_core`; each program chooses its build here, and only here:
#     aw_link_sdk(<executable> client|daemon|direct)
# Each build's backend is an object library that defines `sdk_backend`, so a
# program that links two of them fails to link.
function(aw_link_sdk target build)
    if(NOT build MATCHES "^(client|daemon|direct)$")
        message(FATAL_ERROR "aw_link_sdk: unknown SDK build '${build}'")
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
        message(FATAL_ERROR "aw_link_sdk: only programs choose an SDK build (${target} is ${type})")
    endif()
    target_link_libraries(${target} PRIVATE zym2_backend_${build})
endfunction()
