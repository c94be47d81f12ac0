# make run      build for Windows, run the service under Wine's service manager and the desktop program under Xvfb
# make test     every test: native (plain, with AddressSanitizer/UBSan, with ThreadSanitizer), the fuzz
#               targets over their seed corpora, and the Windows build under Wine (the installer included);
#               it stops the service `make run` leaves running before it needs the port, and leaves
#               nothing of its own running (cmake/WineTestStage.cmake)
# make package  the Windows installer, build/windows/dist/Orvani-<version>-x64[-test].msi (README: which is which)
# make setup    install what the build and the tests need, prepare nghttp2 for MinGW and the Wine prefix
#               (scripts/setup.sh; idempotent); run, test and package do it first
# make native, make native-asan, make native-tsan, make fuzz, make windows
#               one stage of `make test`: configure, build and test with the CMake preset of that name
#               (plain GCC; AddressSanitizer/UBSan; ThreadSanitizer; the fuzz targets over their seed
#               corpora; the Windows build and its tests under Wine); none runs setup first
.PHONY: run test package setup native native-asan native-tsan fuzz windows

setup:
	scripts/setup.sh

run: setup
	cmake --preset windows
	cmake --build --preset windows
	scripts/run.sh

package: setup
	cmake --preset windows
	cmake --build --preset windows --target package

test: setup
	$(MAKE) --no-print-directory native native-asan native-tsan fuzz windows

native native-asan native-tsan fuzz windows:
	cmake --preset $@
	cmake --build --preset $@
	ctest --preset $@
