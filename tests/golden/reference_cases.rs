#[test]
fn alpha_passes() {}

#[test]
fn beta_prints() {
    println!("hello from beta");
}

#[test]
fn gamma_fails() {
    println!("gamma says hi");
    panic!("gamma went wrong");
}
