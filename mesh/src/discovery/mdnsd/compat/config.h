/* libmdnsd's installed headers include the "config.h" of its own build, which Debian does not
 * ship; they need nothing from it. */
