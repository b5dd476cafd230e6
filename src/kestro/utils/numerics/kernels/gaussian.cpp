// gaussian: a sum of Gaussian components and its Jacobian, for
// least-squares fitting.
//
// The parameter vector holds consecutive (A, mu, variance) triplets,
// component g at 3g, 3g+1, 3g+2; one or two trailing elements that do not
// fill a triplet belong to no component.
#include "frame/frame.hpp"

#include <cmath>

namespace {

using kestro::frame::index_t;
using kestro::frame::Strided;
using kestro::frame::Strided2D;

// ===========================================================================
// Kernels

// y[j] = sum over g of A_g * exp(((-0.5 * dx) * dx) / variance_g), with
// dx = x[j] - mu_g, summed from 0.0 in ascending g: exactly the rounding of
// accumulating component by component into a zeroed y.  O(n_gauss * m)
// exponentials; no guards: a zero variance gives infinities or NaN.
void multi_gaussian(Strided<double> x, Strided<double> params, Strided<double> y) {
    const index_t m = x.size;
    const index_t n_gauss = params.size / 3;
    if (n_gauss == 0) return;
    for (index_t j = 0; j < m; ++j) {
        const double xj = x.load(j);
        double sum = y.load(j);
        for (index_t g = 0; g < n_gauss; ++g) {
            const double A = params.load(3 * g);
            const double mu = params.load(3 * g + 1);
            const double variance = params.load(3 * g + 2);
            const double dx = xj - mu;
            const double exponent = ((-0.5 * dx) * dx) / variance;
            sum = sum + A * std::exp(exponent);
        }
        y.store(j, sum);
    }
}

// J[j, 3g + p] = d y[j] / d params[3g + p] for p = A, mu, variance.  Each
// element is assigned once, so rows are filled one after another (J is
// row-major); the columns of trailing elements keep their zeros.
void multi_gaussian_jacobian(Strided<double> x, Strided<double> params, Strided2D<double> J) {
    const index_t m = x.size;
    const index_t n_gauss = params.size / 3;
    if (n_gauss == 0) return;
    for (index_t j = 0; j < m; ++j) {
        const double xj = x.load(j);
        for (index_t g = 0; g < n_gauss; ++g) {
            const double A = params.load(3 * g);
            const double mu = params.load(3 * g + 1);
            const double variance = params.load(3 * g + 2);
            const double dx = xj - mu;
            const double e = std::exp(((-0.5 * dx) * dx) / variance);
            const double Ae_dx = (A * e) * dx;
            J.store(j, 3 * g, e);
            J.store(j, 3 * g + 1, Ae_dx / variance);
            J.store(j, 3 * g + 2, (dx * Ae_dx) / ((2.0 * variance) * variance));
        }
    }
}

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
    multi_gaussian(x.elements(), params.elements(), y_buf.strided<double>());
    return y.release();
}

// multi_gaussian_jacobian_cy(x, params) -> J = np.zeros((len(x), len(params)))
// holding the derivatives of the model.
PyObject* multi_gaussian_jacobian_cy_impl(fr::Results& made, X x, Params params) {
    fr::Buffer J_buf;
    fr::Ref J = made.zeros_matrix(x.size(), params.size(), J_buf);
    if (!J) return nullptr;
    multi_gaussian_jacobian(x.elements(), params.elements(), J_buf.strided2d<double>());
    return J.release();
}

// ===========================================================================
// Module

constexpr fr::FunctionDef kFunctions[] = {
    KESTRO_FUNCTION(multi_gaussian_cy),
    KESTRO_FUNCTION(multi_gaussian_jacobian_cy),
};

}  // namespace

KESTRO_MODULE(gaussian, kFunctions)
