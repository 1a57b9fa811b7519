/*
 * Hands the whole run to vtrdMain() and returns its result.
 */
#include "core/lifecycle.h"

int main() { return vtrd::vtrdMain(); }
