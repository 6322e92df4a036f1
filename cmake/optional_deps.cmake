# Sound device libraries: PortAudio (callback and ring roles) and ALSA (blocking role).
# libsndfile is not linked: the file writers load it at run time when it is there.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
# JACK itself only to hear its server shut down, which PortAudio does not pass on.
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
target_link_libraries(vek PUBLIC PkgConfig::PORTAUDIO PkgConfig::ALSA PkgConfig::JACK)
