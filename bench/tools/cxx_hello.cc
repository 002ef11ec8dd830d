// A second reference for the start-up benchmark: the smallest C++ program that
// writes one line through the standard library, linked as the worker is (the
// shared libstdc++). Between /bin/true and this lies the cost of loading the
// C++ runtime; between this and the worker, the worker's own start.

#include <iostream>

int main() {
    std::cout << "{\"name\":\"hello\"}\n";
    return 0;
}
