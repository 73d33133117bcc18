import './styles.css';
import { startPage } from './page.jsx';

startPage(document.getElementById('root'));
