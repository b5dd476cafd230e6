import numpy as np
from numpy.typing import NDArray

def multi_gaussian_cy(x: NDArray[np.float64], params: NDArray[np.float64]) -> NDArray[np.float64]: ...
def multi_gaussian_jacobian_cy(
    x: NDArray[np.float64], params: NDArray[np.float64]
) -> NDArray[np.float64]: ...
