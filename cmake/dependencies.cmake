# Libraries the layers link: PortAudio (callback and ring roles), ALSA (blocking role), JACK and
# libcurl are required. libsndfile is optional and not linked: the file writers load it at run
# time when it is installed and work without it.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
# JACK directly for its message handlers and to hear its server shut down, which PortAudio
# does not pass on; PortAudio's JACK host API is what plays.
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
# libcurl carries the HTTP and HTTPS downloads (certificates, redirects, time limits).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# Ogg Vorbis decoding is linked; the MPEG audio decoder is our own small library over libmpg123,
# built beside the engine and loaded at run time (optional, as libsndfile is).
pkg_check_modules(VORBISFILE REQUIRED IMPORTED_TARGET vorbisfile)
# The ALSA sequencer ports of midiIn and midiOut (JACK MIDI ports are our own).
pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
# Audio CDs and CD images for the cd object.
pkg_check_modules(CDIO REQUIRED IMPORTED_TARGET libcdio)
# VST editor windows.
find_package(X11 REQUIRED)
# LV2 plug-ins are found and loaded through lilv.
pkg_check_modules(LILV REQUIRED IMPORTED_TARGET lilv-0)
# Google Highway: the vector kernels are written once and compiled for each instruction set.
pkg_check_modules(HWY REQUIRED IMPORTED_TARGET libhwy)
