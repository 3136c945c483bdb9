// quillmere-core: the Node's background program. Everything but picking the mode lives in
// service/, where the tests reach it.
#include "quillmere/service/program.hpp"

int main(int argc, char** argv) { return quillmere::service::program::main(argc, argv); }
