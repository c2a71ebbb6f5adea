// Asio's and Asio SSL's out-of-line definitions, compiled once for the whole
// tree (BOOST_ASIO_SEPARATE_COMPILATION is set for every unit).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
