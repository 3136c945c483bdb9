// quillmere-portal: the Portal renderer. It takes no arguments; see renderer/program.hpp.
#include "quillmere/renderer/program.hpp"

int main() { quillmere::renderer::main(); }
