# cpp-httplib, found once for the whole host build: link PkgConfig::HTTPLIB.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
