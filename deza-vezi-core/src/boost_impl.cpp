// The compiled parts of Asio, Asio's SSL layer and Beast, built once for the
// whole program instead of inline in every unit that includes their headers
// (the project defines BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION everywhere).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
