#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tallywick::pairing {

// Maximum-weight assignment on a dense square table (the Hungarian method with
// potentials, O(n^3)). A weight of 0 means "leave both unpaired"; real pairs carry
// positive weights. After solve(), best_without() answers the optimum when one cell
// is forbidden, by freeing that cell's row and re-running a single augmentation from
// the kept potentials (O(n^2)): forbidding only raises a cost, so the potentials stay
// feasible and the rest of the assignment stays optimal for them.
//
// Limits: the table is n*n 64-bit integers, so one component of a few thousand
// documents a side is the practical ceiling; callers keep weights below 2^50.
class AssignmentSolver {
public:
    explicit AssignmentSolver(size_t size);

    void set_weight(size_t row, size_t column, std::int64_t weight);
    std::int64_t weight(size_t row, size_t column) const { return m_weight[row * m_size + column]; }

    // Solves the table; answers the optimal total weight.
    std::int64_t solve();

    // The column assigned to each row by solve().
    std::vector<size_t> const& assignment() const { return m_row_to_column; }

    // Optimal total weight when cell (row, column) may not be used as a pair (it counts
    // as 0). Requires solve() first; leaves the solved state untouched.
    std::int64_t best_without(size_t row, size_t column) const;

private:
    struct State {
        std::vector<std::int64_t> u;      // row potentials, 1-based, u[0] unused by rows
        std::vector<std::int64_t> v;      // column potentials, 1-based, v[0] virtual
        std::vector<size_t> column_owner; // row assigned to each column (1-based, 0 = free)
    };

    // Cost of a cell for the minimising form; `forbidden` is a 1-based cell or (0, 0).
    std::int64_t cost(size_t row1, size_t column1, size_t forbidden_row1, size_t forbidden_column1) const;
    void augment(State& state, size_t row1, size_t forbidden_row1, size_t forbidden_column1) const;
    std::int64_t total(State const& state, size_t forbidden_row1, size_t forbidden_column1) const;

    size_t m_size { 0 };
    std::vector<std::int64_t> m_weight;
    std::optional<State> m_solved;
    std::vector<size_t> m_row_to_column;
};

}
