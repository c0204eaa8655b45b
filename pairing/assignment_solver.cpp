/*
 * Finds a maximum-weight assignment on a square table by minimising negated weights, and tells
 * what the best total becomes when one cell is barred. Weights go in first, solve() builds
 * potentials and a matching owner list and keeps both, and best_without() repairs a copy of that
 * state. Public indices start at 0 but the State arrays start at 1, so that 0 can mean a free
 * column or the virtual starting column.
 */
#include "pairing/assignment_solver.h"

#include "core/failure.h"

#include <algorithm>
#include <limits>

namespace tallywick::pairing {

namespace {

constexpr std::int64_t INF = std::numeric_limits<std::int64_t>::max() / 4;

}

AssignmentSolver::AssignmentSolver(size_t size)
    : m_size(size)
    , m_weight(size * size, 0)
{
}

void AssignmentSolver::set_weight(size_t row, size_t column, std::int64_t weight)
{
    if (row >= m_size || column >= m_size || weight < 0)
        throw core::InvalidArgument("assignment cell out of range or negative weight");
    m_weight[row * m_size + column] = weight;
    // The kept potentials fit only the old weights, so after a change best_without() throws until
    // solve() runs again.
    m_solved.reset();
}

std::int64_t AssignmentSolver::cost(size_t row1, size_t column1, size_t forbidden_row1, size_t forbidden_column1) const
{
    // Rows and columns start at 1 here, so (0, 0) matches no cell and bars nothing. A barred cell
    // costs 0, like an unpaired one.
    if (row1 == forbidden_row1 && column1 == forbidden_column1)
        return 0;
    return -m_weight[(row1 - 1) * m_size + (column1 - 1)];
}

// One phase of the Hungarian method: adds row1 to the assignment along a shortest
// augmenting path in reduced costs, updating the potentials.
void AssignmentSolver::augment(State& state, size_t row1, size_t forbidden_row1, size_t forbidden_column1) const
{
    size_t const n = m_size;
    auto& u = state.u;
    auto& v = state.v;
    auto& owner = state.column_owner;
    std::vector<std::int64_t> min_reduced(n + 1, INF);
    std::vector<size_t> way(n + 1, 0);
    std::vector<bool> used(n + 1, false);
    // Virtual column 0 holds the new row, so the search can start from it as from an owned column.
    // row1 must be unassigned, which guarantees a free column to end on.
    owner[0] = row1;
    size_t column0 = 0;
    do {
        used[column0] = true;
        size_t const row0 = owner[column0];
        std::int64_t delta = INF;
        size_t column_next = 0;
        for (size_t column = 1; column <= n; ++column) {
            if (used[column])
                continue;
            std::int64_t reduced = cost(row0, column, forbidden_row1, forbidden_column1) - u[row0] - v[column];
            if (reduced < min_reduced[column]) {
                min_reduced[column] = reduced;
                way[column] = column0;
            }
            if (min_reduced[column] < delta) {
                delta = min_reduced[column];
                column_next = column;
            }
        }
        // Shifting the potentials by delta keeps reduced costs from going negative and brings
        // column_next to zero, while pairs already reached stay at zero.
        for (size_t column = 0; column <= n; ++column) {
            if (used[column]) {
                u[owner[column]] += delta;
                v[column] -= delta;
            } else {
                min_reduced[column] -= delta;
            }
        }
        column0 = column_next;
    } while (owner[column0] != 0);
    // Walks back along way, handing each column the row of its predecessor. With weights {5, 3}
    // and {4, 1}, row 1 holds column 1 when row 2 arrives; row 1 moves to column 2, row 2 takes
    // column 1, and the total is 3 + 4 = 7.
    do {
        size_t const previous = way[column0];
        owner[column0] = owner[previous];
        column0 = previous;
    } while (column0 != 0);
}

std::int64_t AssignmentSolver::total(State const& state, size_t forbidden_row1, size_t forbidden_column1) const
{
    std::int64_t sum = 0;
    for (size_t column = 1; column <= m_size; ++column) {
        size_t row = state.column_owner[column];
        if (row != 0)
            sum -= cost(row, column, forbidden_row1, forbidden_column1);
    }
    return sum;
}

std::int64_t AssignmentSolver::solve()
{
    State state { std::vector<std::int64_t>(m_size + 1, 0), std::vector<std::int64_t>(m_size + 1, 0),
        std::vector<size_t>(m_size + 1, 0) };
    // Start from row minima and a greedy assignment on tight cells (feasible
    // potentials, tight pairs); only rows left over need an augmenting phase. A month
    // of identical fares is then assigned in O(n^2).
    std::vector<bool> row_done(m_size + 1, false);
    for (size_t row = 1; row <= m_size; ++row) {
        std::int64_t lowest = INF;
        for (size_t column = 1; column <= m_size; ++column)
            lowest = std::min(lowest, cost(row, column, 0, 0));
        state.u[row] = lowest;
        for (size_t column = 1; column <= m_size; ++column) {
            if (state.column_owner[column] == 0 && cost(row, column, 0, 0) == lowest) {
                state.column_owner[column] = row;
                row_done[row] = true;
                break;
            }
        }
    }
    for (size_t row = 1; row <= m_size; ++row) {
        if (!row_done[row])
            augment(state, row, 0, 0);
    }
    m_row_to_column.assign(m_size, 0);
    // Every row owns exactly one column by now, so no owner is 0 and the subtraction cannot wrap.
    for (size_t column = 1; column <= m_size; ++column)
        m_row_to_column[state.column_owner[column] - 1] = column - 1;
    std::int64_t best = total(state, 0, 0);
    m_solved = std::move(state);
    return best;
}

std::int64_t AssignmentSolver::best_without(size_t row, size_t column) const
{
    if (!m_solved)
        throw core::InvalidArgument("best_without before solve");
    if (row >= m_size || column >= m_size)
        throw core::InvalidArgument("assignment cell out of range");
    State state = *m_solved;
    size_t const row1 = row + 1;
    size_t const column1 = column + 1;
    if (state.column_owner[column1] != row1)
        return total(state, 0, 0); // the cell is not used: forbidding it changes nothing
    // Only this row loses its column, so one augmentation on the copy completes the assignment
    // again. The path may come back to the barred cell, which then counts as 0.
    state.column_owner[column1] = 0;
    augment(state, row1, row1, column1);
    return total(state, row1, column1);
}

}
