// Boost.URL comes header-only from Debian: its implementation is compiled once, here.
#include <boost/url/src.hpp>
