from tarnis.kestrum import DiGraph

__all__ = ["run_pagerank"]

def run_pagerank(
    graph: DiGraph,
    init_score: None | dict[str, float] = None,
    personalization: None | dict[str, float] = None,
    dangling_weight: None | dict[str, float] = None,
    alpha: float = 0.85,
    max_iter: int = 100,
    tol: float = 1e-06,
) -> dict[str, float]: ...
