// Boost.URL before 1.83 comes as sources only: its implementation is compiled once, here.
#include <boost/url/src.hpp>
