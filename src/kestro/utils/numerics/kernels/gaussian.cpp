// gaussian: a sum of Gaussian components and its Jacobian, for
// least-squares fitting.
//
// The parameter vector holds consecutive (A, mu, variance) triplets,
// component g at 3g, 3g+1, 3g+2; one or two trailing elements that do not
// fill a triplet belong to no component.
//
// The kernels come in two kinds with the same results: the portable ones
// below, which call the C library's exp, and vector ones (gaussian_simd.hpp,
// for the baseline instruction set here and for AVX2 and AVX-512 in their
// own translation units) whose exp reproduces the library's bit for bit.
// The module chooses once, at import: the vector kernels of the best
// instruction set available whose exp passes its self-test against the
// running library, else the portable ones.
#include "frame/frame.hpp"

#include <cmath>

#include "gaussian_simd.hpp"

namespace kestro::gaussian {
namespace {

// ===========================================================================
// Kernels

// Below this exponent every C library's exp is +0.0 (its exact value is
// below 2^-1154); the portable kernels, which may run on any library, skip
// zeros only there.  The vector kernels run where their exp has been found
// to be the library's, and use kZeroBelow, the library's own edge.
constexpr double kLibraryZeroBelow = -800.0;

// The kernels in use.
#if defined(__x86_64__)
const Kernels kBaselineKernels = kernels<2>("baseline");
#endif

// The vector kernels chosen at import; none for the portable kernels.
kestro::frame::VectorKernels<Kernels> g_vector;

// Whether the samples of x are ascending and free of NaN; on such samples
// the windows of the components are found by searching.  O(m).
bool ascending(Strided<double> x) {
    if (x.size == 0) return true;
    if (!(x.load(0) == x.load(0))) return false;
    // Blocks of comparisons without a branch each, for contiguous samples.
    constexpr index_t kBlock = 64;
    index_t j = 1;
    if (x.contiguous()) {
        const kestro::frame::Packed<double> p = kestro::frame::packed(x);
        if (g_vector) return g_vector.table->ascending(p.data, x.size);
        for (; j + kBlock <= x.size; j += kBlock) {
            bool in_order = true;
            for (index_t k = j; k < j + kBlock; ++k) in_order &= p.load(k - 1) <= p.load(k);
            if (!in_order) return false;
        }
    }
    for (; j < x.size; ++j)
        if (!(x.load(j - 1) <= x.load(j))) return false;
    return true;
}

// The component at params[3g .. 3g + 2] and, on ascending samples, its
// window: the samples outside [lo, hi) all have an exponent below
// `zero_below`.  (See Component: each side of mu is searched, where the
// exponent is monotonic.)  O(log m).
Component component(Strided<double> params, index_t g, Strided<double> x, bool x_ascending,
                    double zero_below) {
    Component c{params.load(3 * g), params.load(3 * g + 1), params.load(3 * g + 2), 0, x.size,
                false};
    c.skips_zeros = c.A - c.A == 0.0 && c.variance > 0.0;
    if (!c.skips_zeros || !x_ascending) return c;
    auto zero_at = [&](index_t j) {
        return exponent_at(x.load(j), c.mu, c.variance) < zero_below;
    };
    // The samples up to mu (dx <= 0), where the exponent does not fall...
    const index_t split = kestro::frame::bisect(0, x.size, [&](index_t j) { return x.load(j) <= c.mu; });
    c.lo = kestro::frame::bisect(0, split, zero_at);
    // ... and those beyond it, where it does not grow.
    c.hi = kestro::frame::bisect(split, x.size, [&](index_t j) { return !zero_at(j); });
    return c;
}

// y[j] = y[j] + A_g * exp(((-0.5 * dx) * dx) / variance_g) with dx = x[j] -
// mu_g, for every component g in ascending order: the rounding of
// accumulating component by component.  Terms that are exactly zero are
// skipped (see Component).  O(n_gauss * m) exponentials at most; no guards:
// a zero variance gives infinities or NaN.
void multi_gaussian(const ModelTask& t) {
    for (index_t j = 0; j < t.x.size; ++j) {
        const double xj = t.x.load(j);
        double sum = t.y.load(j);
        for (index_t g = 0; g < t.n_gauss; ++g) {
            const Component& c = t.components[g];
            if (c.skips_zeros && t.windows && (j < c.lo || j >= c.hi)) continue;
            const double exponent = exponent_at(xj, c.mu, c.variance);
            if (c.skips_zeros && exponent < kLibraryZeroBelow) continue;
            sum = sum + c.A * std::exp(exponent);
        }
        t.y.store(j, sum);
    }
}

// J[j, 3g + p] = d y[j] / d params[3g + p] for p = A, mu, variance.  Each
// element is assigned once, so rows are filled one after another (J is
// row-major); the columns of trailing elements keep their zeros.
void multi_gaussian_jacobian(const JacobianTask& t) {
    for (index_t j = 0; j < t.x.size; ++j) {
        const double xj = t.x.load(j);
        for (index_t g = 0; g < t.n_gauss; ++g) {
            const Component& c = t.components[g];
            const double A = c.A, mu = c.mu, variance = c.variance;
            const double dx = xj - mu;
            const double exponent = ((-0.5 * dx) * dx) / variance;
            const double e = c.skips_zeros && exponent < kLibraryZeroBelow ? 0.0 : std::exp(exponent);
            const double Ae_dx = (A * e) * dx;
            t.J.store(j, 3 * g, e);
            t.J.store(j, 3 * g + 1, Ae_dx / variance);
            t.J.store(j, 3 * g + 2, (dx * Ae_dx) / ((2.0 * variance) * variance));
        }
    }
}


bool choose_kernels(PyObject* module) {
#if defined(__x86_64__)
    return kestro::frame::choose_vector_kernels(module, &kBaselineKernels, &kAvx2Kernels,
                                                &kAvx512Kernels, g_vector);
#else
    return kestro::frame::choose_vector_kernels<Kernels>(module, nullptr, nullptr, nullptr,
                                                         g_vector);
#endif
}

// Fewer samples than this are all computed: looking for zeros would cost
// more than it saves.
constexpr index_t kSkippedFrom = 64;

// The components of `params` for the samples x, in `out`; returns whether
// their [lo, hi) are windows (then the kernels need not look for zeros
// group by group).
bool read_components(Strided<double> params, Strided<double> x, Component* out) {
    const index_t n_gauss = params.size / 3;
    if (x.size < kSkippedFrom) {
        for (index_t g = 0; g < n_gauss; ++g)
            out[g] = {params.load(3 * g), params.load(3 * g + 1), params.load(3 * g + 2), 0,
                      x.size, false};
        return true;
    }
    const bool x_ascending = ascending(x);
    const double zero_below = g_vector ? kZeroBelow : kLibraryZeroBelow;
    for (index_t g = 0; g < n_gauss; ++g)
        out[g] = component(params, g, x, x_ascending, zero_below);
    return x_ascending;
}

// The components of one call: on the stack for the usual few, from the raw
// allocator beyond.
class Components {
public:
    bool allocate(index_t n) { return n <= kOnStack || heap_.allocate(n); }
    Component* data() { return heap_.data() ? heap_.data() : on_stack_; }

private:
    static constexpr index_t kOnStack = 32;
    Component on_stack_[kOnStack];
    kestro::frame::RawArray<Component> heap_;
};

// Calls this large give up the interpreter lock for their numeric work,
// so that threads evaluating other fits run meanwhile; smaller ones keep it
// (taking it back costs more than they take).
constexpr index_t kUnlockedWork = 1 << 14;  // component-sample pairs

// ===========================================================================
// Bindings

namespace fr = kestro::frame;

using X = fr::Array<"x", fr::kDouble, 1, fr::OnNone::Refuse>;
using Params = fr::Array<"params", fr::kDouble, 1, fr::OnNone::Refuse>;

// multi_gaussian_cy(x, params) -> y = np.zeros(len(x), dtype=np.float64)
// holding the model at every x.
PyObject* multi_gaussian_cy_impl(fr::Results& made, X x, Params params) {
    fr::Buffer y_buf;
    fr::Ref y = made.vector(fr::id_zeros, x.size(), fr::id_float64, fr::kDouble, y_buf);
    if (!y) return nullptr;
    const index_t m = x.size(), n_gauss = params.size() / 3;
    if (m == 0 || n_gauss == 0) return y.release();
    Components components;
    if (!components.allocate(n_gauss)) return PyErr_NoMemory();
    auto run = [&] {
        const bool windows = read_components(params.elements(), x.elements(), components.data());
        const ModelTask task{x.elements(), components.data(), n_gauss, windows,
                             y_buf.strided<double>()};
        if (g_vector) g_vector.table->model[g_vector.build](task);
        else multi_gaussian(task);
    };
    fr::run_unlocked_if(m * n_gauss >= kUnlockedWork, run);
    return y.release();
}

// multi_gaussian_jacobian_cy(x, params) -> J = np.zeros((len(x), len(params)))
// holding the derivatives of the model.
PyObject* multi_gaussian_jacobian_cy_impl(fr::Results& made, X x, Params params) {
    // NumPy's own np.zeros gives zeros, which the kernels then need not
    // write; an np rebound to something else gets every entry written.
    bool zeroed;
    fr::Buffer J_buf;
    fr::Ref J = made.zeros_matrix(x.size(), params.size(), J_buf, &zeroed);
    if (!J) return nullptr;
    const index_t m = x.size(), n = params.size(), n_gauss = n / 3;
    if (m == 0 || n_gauss == 0) return J.release();
    const Strided2D<double> Js = J_buf.strided2d<double>();
    constexpr index_t kTileLimit = 1024;  // columns: a tile stays within 256 KiB
    const bool tiled = zeroed && g_vector && n <= kTileLimit && m >= kTileRows &&
                       Js.col_stride == static_cast<index_t>(sizeof(double)) &&
                       Js.row_stride == n * static_cast<index_t>(sizeof(double));
    Components components;
    fr::RawArray<double> tile;
    if (!components.allocate(n_gauss) || (tiled && !tile.allocate(kTileRows * n)))
        return PyErr_NoMemory();
    auto run = [&] {
        const bool windows = read_components(params.elements(), x.elements(), components.data());
        const JacobianTask task{x.elements(), components.data(), n_gauss, windows, Js,
                                tiled ? tile.data() : nullptr};
        if (g_vector) g_vector.table->jacobian[g_vector.build](task);
        else multi_gaussian_jacobian(task);
    };
    fr::run_unlocked_if(m * n_gauss >= kUnlockedWork, run);
    return J.release();
}

// ===========================================================================
// Module

constexpr fr::FunctionDef kFunctions[] = {
    KESTRO_FUNCTION(multi_gaussian_cy),
    KESTRO_FUNCTION(multi_gaussian_jacobian_cy),
};

}  // namespace
}  // namespace kestro::gaussian

KESTRO_MODULE(gaussian, kestro::gaussian::kFunctions, kestro::gaussian::choose_kernels)
