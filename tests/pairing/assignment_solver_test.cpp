/*
 * Compares the assignment solver with a search through every permutation of small random tables.
 * Each round checks the best total, whether the returned assignment really adds up to it, and the
 * best total when one assigned cell counts for nothing.
 */
#include "pairing/assignment_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

using namespace tallywick::pairing;

namespace {

// Best total over every permutation, with one cell optionally counted as 0.
std::int64_t brute_force(AssignmentSolver const& solver, size_t size, size_t forbidden_row, size_t forbidden_column)
{
    // The columns must start in ascending order, or next_permutation would stop before it has seen
    // them all.
    std::vector<size_t> columns(size);
    std::iota(columns.begin(), columns.end(), size_t { 0 });
    std::int64_t best = 0;
    do {
        std::int64_t total = 0;
        for (size_t row = 0; row < size; ++row) {
            if (!(row == forbidden_row && columns[row] == forbidden_column))
                total += solver.weight(row, columns[row]);
        }
        best = std::max(best, total);
    } while (std::next_permutation(columns.begin(), columns.end()));
    return best;
}

TEST(AssignmentSolver, OptimaAndForbiddenCellsMatchEveryPermutation)
{
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        // Six rows at most keep one search to 720 permutations.
        size_t size = 1 + random() % 6;
        AssignmentSolver solver(size);
        for (size_t row = 0; row < size; ++row) {
            for (size_t column = 0; column < size; ++column) {
                // Sparse, with many ties, as pairing tables are.
                if (random() % 3 != 0)
                    solver.set_weight(row, column, 1000 + static_cast<std::int64_t>(random() % 4) * 10);
            }
        }
        std::int64_t best = solver.solve();
        // Size is no valid index, so passing it twice forbids no cell.
        ASSERT_EQ(best, brute_force(solver, size, size, size)) << "round " << round;
        auto const& assignment = solver.assignment();
        std::int64_t used = 0;
        for (size_t row = 0; row < size; ++row)
            used += solver.weight(row, assignment[row]);
        ASSERT_EQ(used, best) << "round " << round;
        for (size_t row = 0; row < size; ++row) {
            // A result equal to best means the optimum can do without this pair.
            ASSERT_EQ(solver.best_without(row, assignment[row]), brute_force(solver, size, row, assignment[row]))
                << "round " << round << " row " << row;
        }
    }
}

}
